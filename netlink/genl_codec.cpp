/*
 * Reads netlink messages in place and writes them into a caller's buffer. Message::at admits a
 * message only when its header's length lies within the bytes given, and every later read of that
 * message, generic-netlink header and attributes alike, is bounded by that length. split_datagram
 * cuts a datagram into such messages at 4-byte steps. A Writer appends through put, which refuses
 * anything past the room and then stays failed, so later calls write nothing. close stores the
 * length into the header only when nothing failed.
 */
#include "netlink/genl_codec.h"

#include <linux/netlink.h>

#include <cstring>

#include "byte_order.h"

namespace zor::netlink {

static_assert(kNlHeaderSize == NLMSG_HDRLEN && sizeof(AttrHeader) == NLA_HDRLEN,
              "the headers as netlink lays them out");

std::optional<Message> Message::at(const uint8_t *bytes, size_t size) {
  if (size < kNlHeaderSize) return std::nullopt;
  NlHeader h;
  std::memcpy(&h, bytes, sizeof h);
  if (h.len < kNlHeaderSize || h.len > size) return std::nullopt;
  return Message(h, bytes);
}

GenlHeader Message::genl() const {
  GenlHeader g{};
  if (has_genl()) std::memcpy(&g, bytes_ + kNlHeaderSize, sizeof g);
  return g;
}

std::optional<Attribute> Message::attribute(size_t index) const {
  size_t at = kHeadersSize;
  for (size_t i = 0; at + sizeof(AttrHeader) <= size(); i++) {
    AttrHeader a;
    std::memcpy(&a, bytes_ + at, sizeof a);
    // A malformed attribute ends the walk: no later index is returned, though earlier ones still
    // are.
    if (a.len < sizeof a || a.len > size() - at) return std::nullopt;
    if (i == index) {
      return Attribute{static_cast<uint16_t>(a.type & NLA_TYPE_MASK), bytes_ + at + sizeof a,
                       a.len - sizeof a};
    }
    // Steps by the padded length; a last attribute without its padding still ends the loop,
    // because the next header would not fit.
    at += align4(a.len);
  }
  return std::nullopt;
}

std::optional<Attribute> Message::find(uint16_t type) const {
  for (size_t i = 0;; i++) {
    std::optional<Attribute> a = attribute(i);
    if (!a || a->type == type) return a;
  }
}

std::vector<Message> split_datagram(const uint8_t *data, size_t size) {
  std::vector<Message> out;
  size_t at = 0;
  while (at < size) {
    std::optional<Message> m = Message::at(data + at, size - at);
    if (!m) break;
    out.push_back(*m);
    // Message lengths are padded too: one of 21 bytes puts the next at 24, and a step past size
    // ends the loop.
    at += align4(m->size());
  }
  return out;
}

std::optional<std::string_view> attribute_text(const Attribute &a) {
  const char *text = reinterpret_cast<const char *>(a.data);
  size_t n = strnlen(text, a.len);
  if (n == a.len) return std::nullopt;
  return std::string_view(text, n);
}

Writer::Writer(uint8_t *buf, size_t room, const NlHeader &header) : buf_(buf), room_(room) {
  put(&header, sizeof header);
}

void Writer::genl(uint8_t cmd, uint8_t version) {
  GenlHeader g{cmd, version, 0};
  put(&g, sizeof g);
}

void Writer::put(const void *data, size_t len) {
  // used_ never exceeds room_, so room_ - used_ cannot wrap.
  if (failed_ || len > room_ - used_) {
    failed_ = true;
    return;
  }
  if (len) std::memcpy(buf_ + used_, data, len);
  used_ += len;
}

void Writer::attribute(uint16_t type, const void *data, size_t len) {
  size_t at = begin_attribute(type);
  put(data, len);
  end_attribute(at);
}

size_t Writer::begin_attribute(uint16_t type) {
  // Padding first puts each attribute header on a 4-byte boundary; its length stays 0 until
  // end_attribute sets it.
  pad();
  size_t at = used_;
  AttrHeader a{0, type};
  put(&a, sizeof a);
  return at;
}

void Writer::end_attribute(size_t at) { set_attribute_len(at, used_ - at); }

// The padding of the last nested attribute counts in the nest's length.
void Writer::end_nest(size_t at) {
  pad();
  set_attribute_len(at, used_ - at);
}

void Writer::set_attribute_len(size_t at, size_t len) {
  if (failed_) return;
  if (len > UINT16_MAX) {
    failed_ = true;
    return;
  }
  store_ne16(buf_ + at + offsetof(AttrHeader, len), static_cast<uint16_t>(len));
}

void Writer::pad() {
  static const uint8_t zeros[3] = {};
  put(zeros, align4(used_) - used_);
}

size_t Writer::finish() {
  pad();
  return close();
}

size_t Writer::finish_unpadded() { return close(); }

size_t Writer::close() {
  if (failed_ || used_ > UINT32_MAX) return 0;
  store_ne32(buf_ + offsetof(NlHeader, len), static_cast<uint32_t>(used_));
  return used_;
}

std::vector<uint8_t> build_error(const NlHeader &request, int error) {
  NlHeader h{0, NLMSG_ERROR, NLM_F_CAPPED, request.seq, request.pid};
  return build_message(h, kNlHeaderSize + sizeof error + sizeof request, [&](Writer &w) {
    w.put(&error, sizeof error);
    w.put(&request, sizeof request);
  });
}

}  // namespace zor::netlink
