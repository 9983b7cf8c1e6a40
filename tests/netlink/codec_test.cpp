// The generic-netlink codec and the filter channel's messages: what outside
// bytes may claim is bounded by what came, a writer never runs past its
// room, and each message that one end writes the other end reads back.
#include <gtest/gtest.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netlink/filter_channel.h"
#include "netlink/genl_codec.h"

namespace {

using namespace zor::netlink;
using Bytes = std::vector<uint8_t>;

// Netlink and attribute headers carry their lengths and types in host byte order, so copying the
// native value places a field exactly where and how the codec reads it; the cases below use these
// helpers to overwrite one field at a known byte offset.
void put16(Bytes &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// A generic-netlink message of two attributes: type 1 (4 bytes), type 2 (3
// bytes, padded).
Bytes twoAttributes() {
  // Sequence 7 and port 9 come back from the header; the layout is 16 bytes of netlink header and
  // 4 of generic-netlink header, then attribute 1 at offset 20 (4 + 4 bytes) and attribute 2 at
  // offset 28 (4 + 3 bytes and one byte of padding), 36 in all, and the mangled cases poke exactly
  // these offsets.
  return build_message(NlHeader{0, 0x20, 0, 7, 9}, 64, [](Writer &w) {
    w.genl(5, 1);
    w.attribute_u32(1, 0x11223344);
    w.attribute(2, "ab", 3);
  });
}

TEST(GenlCodec, AWrittenMessageReadsBack) {
  Bytes m = twoAttributes();
  ASSERT_EQ(m.size(), 20u + 8 + 8);
  std::optional<Message> msg = Message::at(m.data(), m.size());
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->header().len, m.size());
  EXPECT_EQ(msg->header().seq, 7u);
  EXPECT_EQ(msg->genl().cmd, 5);
  EXPECT_EQ(msg->genl().version, 1);
  // find looks up by type, while attribute takes a zero-based index, so attribute(2) is past the
  // two attributes even though type 2 is present.
  std::optional<Attribute> second = msg->find(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->len, 3u);
  EXPECT_EQ(attribute_text(*second), "ab");
  EXPECT_FALSE(msg->attribute(2));
  EXPECT_FALSE(msg->find(3));
}

struct Mangled {
  const char *what;
  std::function<void(Bytes &)> mangle;
  bool message;      // the message is still read
  size_t attributes; // and this many of its attributes
};

// Each case changes the two-attribute message; every claim past what came
// is refused where it is read.
const Mangled kMangled[] = {
    {"as written", [](Bytes &) {}, true, 2},
    {"fewer bytes than a header", [](Bytes &b) { b.resize(15); }, false, 0},
    {"length below the header", [](Bytes &b) { put32(b, 0, 15); }, false, 0},
    {"length past the bytes", [](Bytes &b) { put32(b, 0, static_cast<uint32_t>(b.size() + 1)); }, false, 0},
    {"no generic-netlink header", [](Bytes &b) { put32(b, 0, 16); }, true, 0},
    {"a netlink header alone", [](Bytes &b) { b.resize(16); put32(b, 0, 16); }, true, 0},
    {"first attribute below its header", [](Bytes &b) { put16(b, 20, 3); }, true, 0},
    {"first attribute past the message", [](Bytes &b) { put16(b, 20, 17); }, true, 0},
    {"second attribute past the message", [](Bytes &b) { put16(b, 28, 9); }, true, 1},
    // The bytes after the message are not the message's, though they came.
    {"message cut before the second attribute's payload",
     [](Bytes &b) { put32(b, 0, 30); }, true, 1},
    {"last attribute without its padding", [](Bytes &b) { b.resize(35); put32(b, 0, 35); }, true, 2},
    {"flag bits on a type", [](Bytes &b) { put16(b, 30, 2 | NLA_F_NESTED); }, true, 2},
    {"an empty attribute last",
     [](Bytes &b) {
       // A bare attribute header, length 4 and type 3 written byte by byte in little-endian order,
       // followed by the message length raised to 40 so it covers it.
       b.insert(b.end(), {4, 0, 3, 0});
       put32(b, 0, static_cast<uint32_t>(b.size()));
     },
     true, 3},
};

TEST(GenlCodec, LengthsAreBoundedByTheMessage) {
  for (const Mangled &c : kMangled) {
    SCOPED_TRACE(c.what);
    Bytes b = twoAttributes();
    c.mangle(b);
    // Each case keeps its whole buffer, so a message shorter than the bytes that came must still
    // stop its attributes at its own length.
    std::optional<Message> msg = Message::at(b.data(), b.size());
    ASSERT_EQ(msg.has_value(), c.message);
    if (!msg) continue;
    // A message of 16 bytes holds no generic-netlink header; genl() must then give a zero command
    // rather than read bytes beyond the message.
    EXPECT_EQ(msg->genl().cmd, msg->size() < kHeadersSize ? 0 : 5) << "a generic-netlink header read past the message";
    size_t n = 0;
    // Indexes are tried from 0 until one is refused; the count reached is how many attributes the
    // codec accepted before the first bad one.
    while (msg->attribute(n)) {
      std::optional<Attribute> a = msg->attribute(n);
      // Every accepted payload must lie after both headers and end within the message's claimed
      // length, not merely within the bytes that came.
      EXPECT_GE(a->data, msg->bytes() + kHeadersSize);
      EXPECT_LE(a->data + a->len, msg->bytes() + msg->size());
      // The flag-bits case still expects type 2 here, so the codec reads the type with the flag
      // bits stripped.
      EXPECT_EQ(a->type, n + 1) << "attribute " << n;
      n++;
    }
    EXPECT_EQ(n, c.attributes);
    EXPECT_EQ(msg->find(2).has_value(), c.attributes >= 2);
  }
}

TEST(GenlCodec, ADatagramSplitsUpToTheFirstBrokenMessage) {
  Bytes one = twoAttributes(), odd = twoAttributes();
  odd.resize(35);
  put32(odd, 0, 35);
  Bytes d = one;
  d.insert(d.end(), odd.begin(), odd.end());
  d.push_back(0);  // the odd message's padding
  d.insert(d.end(), one.begin(), one.end());
  // Three messages of 36 bytes each: the odd message's length 35 is rounded up to 36 to find where
  // the next one starts.
  EXPECT_EQ(split_datagram(d.data(), d.size()).size(), 3u);
  Bytes headerOnly = d;  // and a last message of a netlink header alone
  headerOnly.insert(headerOnly.end(), {16, 0, 0, 0, NLMSG_NOOP, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(split_datagram(headerOnly.data(), headerOnly.size()).size(), 4u);
  // Offset 36 is the second message's length field; 200 is more than the 72 bytes left, so
  // splitting stops there and keeps only the first message, which points into d itself.
  put32(d, 36, 200);  // the second claims more than came
  std::vector<Message> split = split_datagram(d.data(), d.size());
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].bytes(), d.data());
  // Fifteen bytes cannot hold a 16-byte netlink header, so no message comes out.
  EXPECT_TRUE(split_datagram(d.data(), 15).empty());
}

TEST(GenlCodec, TextNeedsItsTerminatorInsideTheAttribute) {
  const uint8_t bytes[] = {'a', 'b', 0, 'c'};
  // Lengths 4 and 3 both include the zero at index 2 and give "ab"; length 2 ends before it and
  // length 0 has nothing, so both are refused.
  EXPECT_EQ(attribute_text(Attribute{2, bytes, 4}), "ab");
  EXPECT_EQ(attribute_text(Attribute{2, bytes, 3}), "ab");
  EXPECT_FALSE(attribute_text(Attribute{2, bytes, 2}));
  EXPECT_FALSE(attribute_text(Attribute{2, bytes, 0}));
}

TEST(GenlCodec, AWriterStopsAtItsRoom) {
  Bytes m = twoAttributes();
  for (size_t room = 0; room < m.size(); room++) {
    // Eight guard bytes of 0xEE follow the room; none may change even while finish reports 0 for a
    // message that did not fit.
    Bytes buf(room + 8, 0xEE);
    Writer w(buf.data(), room, NlHeader{0, 0x20, 0, 7, 9});
    w.genl(5, 1);
    w.attribute_u32(1, 0x11223344);
    w.attribute(2, "ab", 3);
    EXPECT_EQ(w.finish(), 0u) << room;
    for (size_t i = room; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << "room " << room << ", byte " << i;
  }
  // With exactly 36 bytes of room the writer produces the same bytes build_message gave.
  Bytes buf(m.size());
  Writer w(buf.data(), buf.size(), NlHeader{0, 0x20, 0, 7, 9});
  w.genl(5, 1);
  w.attribute_u32(1, 0x11223344);
  w.attribute(2, "ab", 3);
  EXPECT_EQ(w.finish(), m.size());
  EXPECT_EQ(buf, m);
}

TEST(GenlCodec, AnAttributeAboveItsLengthFieldFailsTheMessage) {
  // The attribute length field is 16 bits: 4 header bytes plus 65531 make 65535, which fits and
  // pads to 65532 in the message, while 65532 would make 65536.
  Bytes data(65532, 1), buf(70000);
  Writer fits(buf.data(), buf.size(), NlHeader{});
  fits.genl(1, 1);
  fits.attribute(1, data.data(), data.size() - 1);
  EXPECT_EQ(fits.finish(), 20u + 4 + 65532);
  Writer over(buf.data(), buf.size(), NlHeader{});
  over.genl(1, 1);
  over.attribute(1, data.data(), data.size());
  EXPECT_EQ(over.finish(), 0u);
}

TEST(GenlCodec, NestsCountTheirPaddingAndUnpaddedEndsKeepTheLastAttributesLength) {
  Bytes buf(64, 0xEE);
  Writer w(buf.data(), buf.size(), NlHeader{});
  w.genl(1, 1);
  size_t nest = w.begin_attribute(7);
  w.attribute(1, "x", 1);
  // The inner attribute is 5 bytes padded to 8, so the nest at offset 20 gets length 4 + 8 = 12;
  // the last attribute, 5 bytes at offset 32, stays unpadded, giving 37.
  w.end_nest(nest);
  w.attribute(2, "y", 1);
  EXPECT_EQ(w.finish_unpadded(), 20u + 12 + 5);
  uint16_t nestLen;
  std::memcpy(&nestLen, &buf[20], 2);
  EXPECT_EQ(nestLen, 12);
  // Byte 29 follows the 'x' at offset 28; since the buffer started as 0xEE, a zero there shows the
  // padding is written, not skipped.
  EXPECT_EQ(buf[29], 0) << "an attribute's padding is zeros";
}

TEST(GenlCodec, AnErrorCarriesTheCodeAndTheRequestsHeader) {
  NlHeader request{40, 0x7A4E, NLM_F_REQUEST | NLM_F_ACK, 12, 34};
  Bytes e = build_error(request, -22);
  // 16 bytes of header, the 4-byte code at offset 16 and the request's 16-byte header at offset
  // 20; the request claims 40 bytes, but only its header is copied, which NLM_F_CAPPED marks.
  ASSERT_EQ(e.size(), 36u);
  std::optional<Message> m = Message::at(e.data(), e.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header().type, NLMSG_ERROR);
  EXPECT_EQ(m->header().flags, NLM_F_CAPPED);
  EXPECT_EQ(m->header().seq, 12u);
  EXPECT_EQ(m->header().pid, 34u);
  int32_t code;
  std::memcpy(&code, &e[16], 4);
  EXPECT_EQ(code, -22);
  EXPECT_EQ(std::memcmp(&e[20], &request, sizeof request), 0);
}

// ---- the filter's channel -------------------------------------------------

TEST(FilterChannel, ALookUpAsTheControllerReadsIt) {
  uint8_t buf[64];
  size_t n = write_family_lookup(buf, sizeof buf, kRequestFamily, 0x1234);
  // Headers, then attribute 2 of 4 + 15 bytes padded to 20.
  const uint8_t want[] = {40, 0, 0, 0, 0x10, 0, 1, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0,
                          3, 1, 0, 0, 19, 0, 2, 0, '/', 't', 'm', 'p', '/', 'S', 'o', 'l',
                          'v', 'r', 'n', 'V', 'p', 'n', 0, 0};
  ASSERT_EQ(n, sizeof want);
  EXPECT_EQ(Bytes(buf, buf + n), Bytes(want, want + sizeof want));
  std::optional<Message> m = Message::at(buf, n);
  ASSERT_TRUE(m);
  // The controller side reads back the family name that the lookup writer put in.
  EXPECT_EQ(looked_up_family(*m), kRequestFamily);
  // One byte short of the 40 the lookup needs, the writer gives 0 instead of a partial message.
  EXPECT_EQ(write_family_lookup(buf, sizeof want - 1, kRequestFamily, 0), 0u);
}

TEST(FilterChannel, TheControllersReplyGivesTheIdAfterTheName) {
  NlHeader lookup{0, GENL_ID_CTRL, NLM_F_REQUEST, 3, 77};
  Bytes r = build_family_reply(lookup, kEventFamily, 0x7A4F);
  std::optional<Message> m = Message::at(r.data(), r.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header().seq, 3u);
  EXPECT_EQ(m->header().pid, 77u);
  EXPECT_EQ(family_id(*m), 0x7A4F);
  // Attribute 0 is the family name, so the id follows it, where family_id reads it.
  EXPECT_EQ(attribute_text(*m->attribute(0)), kEventFamily);
  std::optional<Attribute> ops = m->find(CTRL_ATTR_OPS);
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->len, 4u + 8 + 8) << "one operation: its header and two u32 attributes";
  // The id first, or as the only attribute, is not where the daemon reads it.
  Bytes idFirst = build_message(NlHeader{0, GENL_ID_CTRL, 0, 0, 0}, 64, [](Writer &w) {
    w.genl(CTRL_CMD_NEWFAMILY, 2);
    w.attribute_u16(CTRL_ATTR_FAMILY_ID, 0x7A4F);
    w.attribute(CTRL_ATTR_FAMILY_NAME, "SolvrnVpnEvent", 15);
  });
  // An id written before the name is refused as -1.
  EXPECT_EQ(family_id(*Message::at(idFirst.data(), idFirst.size())), -1);
  Bytes shortId = build_message(NlHeader{0, GENL_ID_CTRL, 0, 0, 0}, 64, [](Writer &w) {
    w.genl(CTRL_CMD_NEWFAMILY, 2);
    w.attribute(CTRL_ATTR_FAMILY_NAME, "x", 2);
    // An id attribute of one byte is shorter than the 16-bit id and is refused; the name's length
    // 2 counts its terminating zero.
    w.attribute(CTRL_ATTR_FAMILY_ID, "\x4f", 1);
  });
  EXPECT_EQ(family_id(*Message::at(shortId.data(), shortId.size())), -1);
  Bytes error = build_error(lookup, -2);
  // An error reply to the lookup yields no id either.
  EXPECT_EQ(family_id(*Message::at(error.data(), error.size())), -1);
}

TEST(FilterChannel, LookUpsWithoutAUsableNameAskForNone) {
  auto lookupOf = [](uint8_t cmd, const char *name, size_t len) {
    return build_message(NlHeader{0, GENL_ID_CTRL, NLM_F_REQUEST, 0, 0}, 64, [&](Writer &w) {
      w.genl(cmd, 1);
      if (name) w.attribute(CTRL_ATTR_FAMILY_NAME, name, len);
    });
  };
  // Length 3 counts the terminating zero, so the name is read as "ab".
  Bytes good = lookupOf(CTRL_CMD_GETFAMILY, "ab", 3);
  EXPECT_EQ(looked_up_family(*Message::at(good.data(), good.size())), "ab");
  // A lookup with no name, or with a name whose zero lies outside the attribute, asks for no
  // family.
  for (const Bytes &b : {lookupOf(CTRL_CMD_GETFAMILY, nullptr, 0), lookupOf(CTRL_CMD_GETFAMILY, "ab", 2)})
    EXPECT_FALSE(looked_up_family(*Message::at(b.data(), b.size())));
}

TEST(FilterChannel, ARequestAndItsReply) {
  const uint8_t data[] = {9, 8, 7, 6, 5};
  uint8_t buf[64];
  size_t n = write_request(buf, sizeof buf, 0x5A10, kRequestSequence, 0x4321, 58, data, sizeof data);
  // The attribute carries a 4-byte code and 5 data bytes, 9 in all, padded to 12 behind its 4-byte
  // header.
  ASSERT_EQ(n, 20u + 4 + 12);
  std::optional<Message> m = Message::at(buf, n);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header().type, 0x5A10);
  EXPECT_EQ(m->header().flags, NLM_F_REQUEST);
  EXPECT_EQ(m->header().seq, kRequestSequence);
  EXPECT_EQ(m->header().pid, 0x4321u);
  EXPECT_EQ(m->genl().cmd, kRequestCommand);
  std::optional<Attribute> a = m->find(kRequestAttribute);
  ASSERT_TRUE(a);
  // Attribute::len counts the payload only, without the 4-byte attribute header.
  ASSERT_EQ(a->len, 4u + sizeof data);
  uint32_t code;
  std::memcpy(&code, a->data, 4);
  EXPECT_EQ(code, 58u);
  EXPECT_EQ(std::memcmp(a->data + 4, data, sizeof data), 0);

  const uint8_t answer[] = {0, 0, 0, 0, 6, 0, 0, 0};
  Bytes reply = build_request_reply(m->header(), answer, sizeof answer);
  std::optional<Message> r = Message::at(reply.data(), reply.size());
  ASSERT_TRUE(r);
  // The reply is matched by its family id in the header type and by the request's sequence; any
  // other family or sequence is refused.
  std::optional<Attribute> area = reply_area(*r, 0x5A10, kRequestSequence);
  ASSERT_TRUE(area);
  EXPECT_EQ(Bytes(area->data, area->data + area->len), Bytes(answer, answer + sizeof answer));
  EXPECT_FALSE(reply_area(*r, 0x5A11, kRequestSequence)) << "another family";
  EXPECT_FALSE(reply_area(*r, 0x5A10, kRequestSequence + 1)) << "another request";
  // A 3-byte reply payload lacks a whole leading 4-byte word and is refused.
  Bytes noWord = build_request_reply(m->header(), answer, 3);
  EXPECT_FALSE(reply_area(*Message::at(noWord.data(), noWord.size()), 0x5A10, kRequestSequence));
  Bytes otherCommand = reply;
  // Offset 16 is the generic-netlink command byte, right after the netlink header.
  otherCommand[16] = 2;
  EXPECT_FALSE(reply_area(*Message::at(otherCommand.data(), otherCommand.size()), 0x5A10, kRequestSequence));
  Bytes otherAttribute = reply;
  // Offset 22 is the first attribute's type field; a type other than the expected one is refused.
  put16(otherAttribute, 22, 2);
  EXPECT_FALSE(reply_area(*Message::at(otherAttribute.data(), otherAttribute.size()), 0x5A10, kRequestSequence));
}

TEST(FilterChannel, TheDoorbellIsHeadersOnly) {
  // A message of both headers and nothing else, addressed by family id and carrying the host
  // control port as its port id.
  Bytes d = build_doorbell(0x7A4F, kHostControlPort);
  ASSERT_EQ(d.size(), kHeadersSize);
  std::optional<Message> m = Message::at(d.data(), d.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header().type, 0x7A4F);
  EXPECT_EQ(m->header().pid, kHostControlPort);
  EXPECT_EQ(m->genl().cmd, kRequestCommand);
  EXPECT_FALSE(m->attribute(0));
}

}  // namespace
