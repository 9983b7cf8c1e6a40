/*
 * Encodes and decodes both ends of the channel's two exchanges over genl_codec's Writer and
 * Message. A family look-up is written by the asking side, read back on the answering side by
 * looked_up_family, answered by build_family_reply and reduced to an id by family_id. A request
 * carries its code and data in one attribute. build_request_reply copies the request's type,
 * sequence and port into its answer, and reply_area later demands exactly those. The doorbell is
 * headers alone.
 */
#include "netlink/filter_channel.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <string>

#include "byte_order.h"

namespace zor::netlink {

static_assert(kHeadersSize == NLMSG_HDRLEN + GENL_HDRLEN, "the headers as netlink lays them out");

namespace {

// Room for an attribute of `len` bytes and its padding.
constexpr size_t attributeRoom(size_t len) { return sizeof(AttrHeader) + align4(len); }

}  // namespace

size_t write_family_lookup(uint8_t *buf, size_t room, std::string_view name, uint32_t port) {
  Writer w(buf, room, NlHeader{0, GENL_ID_CTRL, NLM_F_REQUEST, 0, port});
  w.genl(CTRL_CMD_GETFAMILY, 1);
  size_t at = w.begin_attribute(CTRL_ATTR_FAMILY_NAME);
  w.put(name.data(), name.size());
  // Appends the name's terminating NUL inside the same attribute.
  w.put("", 1);
  w.end_attribute(at);
  return w.finish();
}

std::optional<std::string_view> looked_up_family(const Message &lookup) {
  std::optional<Attribute> name = lookup.find(CTRL_ATTR_FAMILY_NAME);
  if (!name) return std::nullopt;
  return attribute_text(*name);
}

std::vector<uint8_t> build_family_reply(const NlHeader &lookup, std::string_view name, uint16_t id) {
  NlHeader h{0, GENL_ID_CTRL, 0, lookup.seq, lookup.pid};
  // One name attribute with its NUL, a u16 id, three u32s, two nest headers with no payload of
  // their own, and the operation's two u32s.
  size_t room = kHeadersSize + attributeRoom(name.size() + 1) + attributeRoom(2) + 3 * attributeRoom(4) +
                2 * attributeRoom(0) + 2 * attributeRoom(4);
  return build_message(h, room, [&](Writer &w) {
    w.genl(CTRL_CMD_NEWFAMILY, 2);
    // Copied into a string so that c_str supplies the NUL a string_view may lack.
    std::string text(name);
    w.attribute(CTRL_ATTR_FAMILY_NAME, text.c_str(), text.size() + 1);
    w.attribute_u16(CTRL_ATTR_FAMILY_ID, id);
    w.attribute_u32(CTRL_ATTR_VERSION, 1);
    w.attribute_u32(CTRL_ATTR_HDRSIZE, 0);
    w.attribute_u32(CTRL_ATTR_MAXATTR, 1);
    size_t ops = w.begin_attribute(CTRL_ATTR_OPS);
    size_t op = w.begin_attribute(1);
    w.attribute_u32(CTRL_ATTR_OP_ID, kRequestCommand);
    w.attribute_u32(CTRL_ATTR_OP_FLAGS, 0);
    w.end_nest(op);
    w.end_nest(ops);
  });
}

int family_id(const Message &reply) {
  if (reply.header().type == NLMSG_ERROR) return -1;
  // Positional: the id must be the second attribute, so a reply that lists the id first yields -1.
  std::optional<Attribute> id = reply.attribute(1);
  if (!id || id->type != CTRL_ATTR_FAMILY_ID || id->len < sizeof(uint16_t)) return -1;
  return load_ne16(id->data);
}

size_t write_request(uint8_t *buf, size_t room, uint16_t family, uint32_t seq, uint32_t port,
                     uint32_t code, const void *data, size_t len) {
  Writer w(buf, room, NlHeader{0, family, NLM_F_REQUEST, seq, port});
  w.genl(kRequestCommand, kRequestVersion);
  size_t at = w.begin_attribute(kRequestAttribute);
  // The code in host byte order, then the data straight after it with no padding between them.
  w.put(&code, sizeof code);
  w.put(data, len);
  w.end_attribute(at);
  return w.finish();
}

std::vector<uint8_t> build_request_reply(const NlHeader &request, const uint8_t *area, size_t len) {
  NlHeader h{0, request.type, 0, request.seq, request.pid};
  return build_message(h, kHeadersSize + attributeRoom(len), [&](Writer &w) {
    w.genl(kRequestCommand, kRequestVersion);
    w.attribute(kRequestAttribute, area, len);
  });
}

std::optional<Attribute> reply_area(const Message &reply, uint16_t family, uint32_t seq) {
  const NlHeader &h = reply.header();
  // A message without a generic-netlink header reads as command 0 and is refused here.
  if (h.type != family || h.seq != seq || reply.genl().cmd != kRequestCommand) return std::nullopt;
  std::optional<Attribute> area = reply.attribute(0);
  if (!area || area->type != kRequestAttribute || area->len < sizeof(uint32_t)) return std::nullopt;
  return area;
}

std::vector<uint8_t> build_doorbell(uint16_t event_family, uint32_t sender_port) {
  NlHeader h{0, event_family, 0, 0, sender_port};
  return build_message(h, kHeadersSize, [](Writer &w) { w.genl(kRequestCommand, kRequestVersion); });
}

}  // namespace zor::netlink
