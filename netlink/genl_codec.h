// Generic-netlink messages: a netlink header, a generic-netlink header, then
// attributes (type, length, value; each padded to 4 bytes). Every length that
// outside bytes carry is checked here, against the bytes that came, and
// nowhere else: a reader gets only messages and attributes that lie whole
// inside them. A writer fills a buffer of the caller's (the daemon wipes its
// own) and stops at its end rather than run past it. Integers are in host
// byte order, as netlink carries them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zor::netlink {

// struct nlmsghdr.
struct NlHeader {
  uint32_t len;  // the whole message, headers included
  uint16_t type;  // a family id, or a control type
  uint16_t flags;
  uint32_t seq;
  uint32_t pid;  // the sender's port id
};
static_assert(sizeof(NlHeader) == 16, "the netlink header is 16 bytes");

// struct genlmsghdr.
struct GenlHeader {
  uint8_t cmd;
  uint8_t version;
  uint16_t reserved;
};
static_assert(sizeof(GenlHeader) == 4, "the generic-netlink header is 4 bytes");

// struct nlattr.
struct AttrHeader {
  uint16_t len;  // header and payload, without the padding
  uint16_t type;
};
static_assert(sizeof(AttrHeader) == 4, "an attribute header is 4 bytes");

constexpr size_t kNlHeaderSize = sizeof(NlHeader);
// Where the attributes of a generic-netlink message begin.
constexpr size_t kHeadersSize = kNlHeaderSize + sizeof(GenlHeader);
constexpr size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// An attribute inside a message: its type, the flag bits of the type field
// (nested, network byte order) masked off as netlink reads it, and its
// payload.
struct Attribute {
  uint16_t type;
  const uint8_t *data;
  size_t len;
};

// One message whose length lies within the bytes that came. Its attributes
// are read within that length.
class Message {
 public:
  // The message at the front of `size` bytes; none when they hold no whole
  // netlink header, or its length is below the header or past the bytes.
  static std::optional<Message> at(const uint8_t *bytes, size_t size);

  const NlHeader &header() const { return header_; }
  const uint8_t *bytes() const { return bytes_; }
  size_t size() const { return header_.len; }
  // Whether a generic-netlink header follows the netlink header.
  bool has_genl() const { return size() >= kHeadersSize; }
  // The generic-netlink header; all zero when there is none.
  GenlHeader genl() const;
  // The attribute at `index` (0: the first after the generic-netlink
  // header); none when fewer than index + 1 come whole before the end or
  // the first malformed one.
  std::optional<Attribute> attribute(size_t index) const;
  // The first attribute of `type`, searched as attribute() reads.
  std::optional<Attribute> find(uint16_t type) const;

 private:
  Message(const NlHeader &header, const uint8_t *bytes) : header_(header), bytes_(bytes) {}
  NlHeader header_;
  const uint8_t *bytes_;
};

// The messages of a datagram in order, up to the first that is not whole.
std::vector<Message> split_datagram(const uint8_t *data, size_t size);

// A string attribute's text without its NUL; none when no NUL ends it
// inside the attribute.
std::optional<std::string_view> attribute_text(const Attribute &a);

// Writes one message into `room` bytes at `buf`. Nothing is written past
// them: a message that does not fit makes finish() return 0.
class Writer {
 public:
  // Writes the netlink header; finish() sets its length.
  Writer(uint8_t *buf, size_t room, const NlHeader &header);
  void genl(uint8_t cmd, uint8_t version);
  // Bytes as they are where the writer stands: an error's code and the
  // request's header, or an attribute's payload in pieces.
  void put(const void *data, size_t len);
  void attribute(uint16_t type, const void *data, size_t len);
  void attribute_u16(uint16_t type, uint16_t v) { attribute(type, &v, sizeof v); }
  void attribute_u32(uint16_t type, uint32_t v) { attribute(type, &v, sizeof v); }
  // An attribute written in pieces: begin_attribute, put..., then
  // end_attribute (its length: what was put since) or, for one that nests
  // attributes, end_nest (their padding included).
  size_t begin_attribute(uint16_t type);
  void end_attribute(size_t at);
  void end_nest(size_t at);
  // Pads the message to 4 bytes and sets its length: its size, or 0 when
  // it did not fit the room or an attribute's length its u16.
  size_t finish();
  // The same with the last attribute's padding left off.
  size_t finish_unpadded();

 private:
  void pad();
  void set_attribute_len(size_t at, size_t len);
  size_t close();
  uint8_t *buf_;
  size_t room_;
  size_t used_ = 0;
  bool failed_ = false;
};

// A netlink error (with error 0: an acknowledgement) answering `request`:
// the error code and a copy of the request's header (NLM_F_CAPPED).
std::vector<uint8_t> build_error(const NlHeader &request, int error);

// A message that fill(Writer &) writes, in a vector of at most `room`
// bytes; empty when it did not fit.
template <typename Fill>
std::vector<uint8_t> build_message(const NlHeader &header, size_t room, Fill fill) {
  std::vector<uint8_t> out(room);
  Writer w(out.data(), out.size(), header);
  fill(w);
  out.resize(w.finish());
  return out;
}

}  // namespace zor::netlink
