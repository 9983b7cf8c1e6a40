// libFuzzer target: the generic-netlink codec's reading of outside bytes,
// what both ends of the filter's channel parse. Input: one whole datagram,
// exactly as recv() would deliver it. Every message and attribute read
// lies inside the bytes, and the attributes of each message, written again
// by the codec's writer, read back the same.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"
#include "tests/common/fuzz_support.h"

namespace {

using namespace zor::netlink;
using zor::fuzz::Bytes;

void check(bool ok) {
  if (!ok) abort();
}

// The message's attributes written into a message of their own and read
// back: types and payloads as they were.
void rewrite(const Message &m, const std::vector<Attribute> &attrs) {
  size_t room = kHeadersSize;
  for (const Attribute &a : attrs) room += align4(sizeof(AttrHeader) + a.len);
  NlHeader h = m.header();
  Bytes out = build_message(h, room, [&](Writer &w) {
    w.genl(m.genl().cmd, m.genl().version);
    for (const Attribute &a : attrs) w.attribute(a.type, a.data, a.len);
  });
  check(out.size() == room);
  std::optional<Message> again = Message::at(out.data(), out.size());
  check(again.has_value());
  for (size_t i = 0; i < attrs.size(); i++) {
    std::optional<Attribute> b = again->attribute(i);
    check(b && b->type == attrs[i].type && b->len == attrs[i].len);
    check(b->len == 0 || std::memcmp(b->data, attrs[i].data, b->len) == 0);
  }
  check(!again->attribute(attrs.size()));
}

void read(const Message &m, const uint8_t *begin, const uint8_t *end) {
  check(m.bytes() >= begin && m.size() <= static_cast<size_t>(end - m.bytes()));
  m.genl();
  std::vector<Attribute> attrs;
  for (size_t i = 0;; i++) {
    std::optional<Attribute> a = m.attribute(i);
    if (!a) break;
    check(a->data >= m.bytes() + kHeadersSize && a->len <= static_cast<size_t>(m.bytes() + m.size() - a->data));
    std::optional<Attribute> first = m.find(a->type);
    check(first && first->data <= a->data);
    attribute_text(*a);
    attrs.push_back(*a);
  }
  looked_up_family(m);
  family_id(m);
  reply_area(m, m.header().type, m.header().seq);
  rewrite(m, attrs);
}

zor::fuzz::Seeds MakeSeeds() {
  uint8_t buf[256];
  size_t n = write_family_lookup(buf, sizeof buf, kRequestFamily, 0x1234);
  Bytes lookup(buf, buf + n);
  const uint8_t data[] = {8, 0, 0, 0, 0, 0, 0, 0};
  n = write_request(buf, sizeof buf, 0x7A4E, kRequestSequence, 0x1234, 58, data, sizeof data);
  Bytes request(buf, buf + n);
  NlHeader h = Message::at(request.data(), request.size())->header();
  Bytes reply = build_request_reply(h, data, sizeof data);
  Bytes two = build_family_reply(h, kEventFamily, 0x7A4F);
  Bytes error = build_error(h, -1);
  two.insert(two.end(), error.begin(), error.end());
  return {{"lookup", lookup}, {"request", request}, {"request-reply", reply}, {"reply-and-error", two}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zor::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> datagram = zor::fuzz::ExactCopy(data, size);
  const uint8_t *begin = datagram.get(), *end = begin + size;
  for (const Message &m : split_datagram(begin, size)) read(m, begin, end);
  return 0;
}
