#include "tavoku/p2p/protocols/gossipsub/rpc.hpp"

#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::gossipsub {
namespace {

using protobuf::Field;
using protobuf::Reader;
using protobuf::WireType;

void append_optional(core::Bytes& out, std::uint32_t field, const std::optional<core::Bytes>& v) {
  if (v) protobuf::append_bytes_field(out, field, *v);
}

core::Bytes encode_subopts(const SubOpts& sub) {
  core::Bytes out;
  protobuf::append_varint_field(out, 1, sub.subscribe ? 1 : 0);
  protobuf::append_string_field(out, 2, sub.topic);
  return out;
}

core::Bytes encode_control(const Control& control) {
  core::Bytes out;
  for (const auto& ihave : control.ihave) {
    core::Bytes inner;
    protobuf::append_string_field(inner, 1, ihave.topic);
    for (const auto& id : ihave.ids)
      protobuf::append_bytes_field(inner, 2, id);
    protobuf::append_bytes_field(out, 1, inner);
  }
  for (const auto& iwant : control.iwant) {
    core::Bytes inner;
    for (const auto& id : iwant.ids)
      protobuf::append_bytes_field(inner, 1, id);
    protobuf::append_bytes_field(out, 2, inner);
  }
  for (const auto& graft : control.graft) {
    core::Bytes inner;
    protobuf::append_string_field(inner, 1, graft.topic);
    protobuf::append_bytes_field(out, 3, inner);
  }
  for (const auto& prune : control.prune) {
    core::Bytes inner;
    protobuf::append_string_field(inner, 1, prune.topic);
    for (const auto& peer : prune.peers) {
      core::Bytes info;
      append_optional(info, 1, peer.peer_id);
      append_optional(info, 2, peer.signed_peer_record);
      protobuf::append_bytes_field(inner, 2, info);
    }
    if (prune.backoff_seconds) protobuf::append_varint_field(inner, 3, *prune.backoff_seconds);
    protobuf::append_bytes_field(out, 4, inner);
  }
  return out;
}

// Running totals over one RPC, so that nesting cannot multiply the bounds.
struct Budget {
  std::size_t control_entries = 0;
  std::size_t ihave_ids = 0;
  std::size_t iwant_ids = 0;
};

Result<void> malformed(const char* what) {
  return fail(Errc::Protocol, std::string("malformed gossipsub rpc: ") + what);
}

// A known field must come with the wire type its declaration gives.
bool is(const Field& field, WireType type) {
  return field.type == type;
}

Result<std::string> topic_of(const Field& field) {
  if (!is(field, WireType::Bytes)) return fail(Errc::Protocol, "malformed gossipsub rpc: topic");
  if (field.bytes.size() > kMaxTopicLen)
    return fail(Errc::Protocol, "malformed gossipsub rpc: topic too long");
  return std::string(core::as_text(field.bytes));
}

Result<MessageId> id_of(const Field& field) {
  if (!is(field, WireType::Bytes)) return fail(Errc::Protocol, "malformed gossipsub rpc: id");
  if (field.bytes.size() > kMaxMessageIdLen)
    return fail(Errc::Protocol, "malformed gossipsub rpc: message id too long");
  return MessageId(field.bytes.begin(), field.bytes.end());
}

// Reads the fields of one nested message; on_field returns false to refuse.
template <class F>
Result<void> walk(core::ByteView bytes, F&& on_field) {
  Reader reader(bytes);
  while (auto field = reader.next()) {
    if (auto ok = on_field(*field); !ok) return ok;
  }
  if (reader.failed()) return malformed("protobuf");
  return {};
}

Result<SubOpts> decode_subopts(core::ByteView bytes) {
  SubOpts sub;
  auto ok = walk(bytes, [&](const Field& f) -> Result<void> {
    if (f.number == 1) {
      if (!is(f, WireType::Varint)) return malformed("subscribe");
      sub.subscribe = f.varint != 0;
    } else if (f.number == 2) {
      auto topic = topic_of(f);
      if (!topic) return std::unexpected(topic.error());
      sub.topic = std::move(*topic);
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return sub;
}

Result<Message> decode_message(core::ByteView bytes) {
  Message message;
  bool has_topic = false;
  auto ok = walk(bytes, [&](const Field& f) -> Result<void> {
    std::optional<core::Bytes>* slot = nullptr;
    switch (f.number) {
      case 1:
        slot = &message.from;
        break;
      case 2:
        slot = &message.data;
        break;
      case 3:
        slot = &message.seqno;
        break;
      case 5:
        slot = &message.signature;
        break;
      case 6:
        slot = &message.key;
        break;
      case 4: {
        auto topic = topic_of(f);
        if (!topic) return std::unexpected(topic.error());
        message.topic = std::move(*topic);
        has_topic = true;
        return {};
      }
      default:
        return {};
    }
    if (!is(f, WireType::Bytes)) return malformed("message field");
    slot->emplace(f.bytes.begin(), f.bytes.end());
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  if (!has_topic) return std::unexpected(malformed("message without topic").error());
  return message;
}

Result<PeerInfo> decode_peer_info(core::ByteView bytes) {
  PeerInfo info;
  auto ok = walk(bytes, [&](const Field& f) -> Result<void> {
    if (f.number != 1 && f.number != 2) return {};
    if (!is(f, WireType::Bytes)) return malformed("peer info");
    auto& slot = f.number == 1 ? info.peer_id : info.signed_peer_record;
    slot.emplace(f.bytes.begin(), f.bytes.end());
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return info;
}

Result<Control> decode_control(core::ByteView bytes, Budget& budget) {
  Control control;
  auto ok = walk(bytes, [&](const Field& f) -> Result<void> {
    if (f.number < 1 || f.number > 4) return {};
    if (!is(f, WireType::Bytes)) return malformed("control entry");
    if (++budget.control_entries > kMaxControlEntries) return malformed("too many control entries");
    switch (f.number) {
      case 1: {
        IHave ihave;
        auto inner = walk(f.bytes, [&](const Field& g) -> Result<void> {
          if (g.number == 1) {
            auto topic = topic_of(g);
            if (!topic) return std::unexpected(topic.error());
            ihave.topic = std::move(*topic);
          } else if (g.number == 2) {
            if (++budget.ihave_ids > kMaxMessageIds) return malformed("too many ihave ids");
            auto id = id_of(g);
            if (!id) return std::unexpected(id.error());
            ihave.ids.push_back(std::move(*id));
          }
          return {};
        });
        if (!inner) return inner;
        control.ihave.push_back(std::move(ihave));
        break;
      }
      case 2: {
        IWant iwant;
        auto inner = walk(f.bytes, [&](const Field& g) -> Result<void> {
          if (g.number != 1) return {};
          if (++budget.iwant_ids > kMaxMessageIds) return malformed("too many iwant ids");
          auto id = id_of(g);
          if (!id) return std::unexpected(id.error());
          iwant.ids.push_back(std::move(*id));
          return {};
        });
        if (!inner) return inner;
        control.iwant.push_back(std::move(iwant));
        break;
      }
      case 3: {
        Graft graft;
        auto inner = walk(f.bytes, [&](const Field& g) -> Result<void> {
          if (g.number != 1) return {};
          auto topic = topic_of(g);
          if (!topic) return std::unexpected(topic.error());
          graft.topic = std::move(*topic);
          return {};
        });
        if (!inner) return inner;
        control.graft.push_back(std::move(graft));
        break;
      }
      case 4: {
        Prune prune;
        auto inner = walk(f.bytes, [&](const Field& g) -> Result<void> {
          if (g.number == 1) {
            auto topic = topic_of(g);
            if (!topic) return std::unexpected(topic.error());
            prune.topic = std::move(*topic);
          } else if (g.number == 2) {
            if (!is(g, WireType::Bytes)) return malformed("prune peer");
            if (prune.peers.size() >= kMaxPeerInfos) return malformed("too many prune peers");
            auto info = decode_peer_info(g.bytes);
            if (!info) return std::unexpected(info.error());
            prune.peers.push_back(std::move(*info));
          } else if (g.number == 3) {
            if (!is(g, WireType::Varint)) return malformed("prune backoff");
            prune.backoff_seconds = g.varint;
          }
          return {};
        });
        if (!inner) return inner;
        control.prune.push_back(std::move(prune));
        break;
      }
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return control;
}

}  // namespace

core::Bytes encode(const Message& message) {
  core::Bytes out;
  append_optional(out, 1, message.from);
  append_optional(out, 2, message.data);
  append_optional(out, 3, message.seqno);
  protobuf::append_string_field(out, 4, message.topic);
  append_optional(out, 5, message.signature);
  append_optional(out, 6, message.key);
  return out;
}

core::Bytes encode(const Rpc& rpc) {
  core::Bytes out;
  for (const auto& sub : rpc.subscriptions)
    protobuf::append_bytes_field(out, 1, encode_subopts(sub));
  for (const auto& message : rpc.publish)
    protobuf::append_bytes_field(out, 2, encode(message));
  if (rpc.control && !rpc.control->empty())
    protobuf::append_bytes_field(out, 3, encode_control(*rpc.control));
  return out;
}

Result<Rpc> decode(core::ByteView bytes) {
  if (bytes.size() > kMaxRpcLen) return fail(Errc::TooLarge, "gossipsub rpc above the limit");
  Rpc rpc;
  Budget budget;
  auto ok = walk(bytes, [&](const Field& f) -> Result<void> {
    if (f.number < 1 || f.number > 3) return {};
    if (!is(f, WireType::Bytes)) return malformed("rpc field");
    if (f.number == 1) {
      if (rpc.subscriptions.size() >= kMaxSubscriptions) return malformed("too many subscriptions");
      auto sub = decode_subopts(f.bytes);
      if (!sub) return std::unexpected(sub.error());
      rpc.subscriptions.push_back(std::move(*sub));
    } else if (f.number == 2) {
      if (rpc.publish.size() >= kMaxMessages) return malformed("too many messages");
      auto message = decode_message(f.bytes);
      if (!message) return std::unexpected(message.error());
      rpc.publish.push_back(std::move(*message));
    } else {
      // Repeated occurrences of a nested message merge; ours are added up.
      auto control = decode_control(f.bytes, budget);
      if (!control) return std::unexpected(control.error());
      if (!rpc.control) rpc.control.emplace();
      auto& c = *rpc.control;
      for (auto& e : control->ihave)
        c.ihave.push_back(std::move(e));
      for (auto& e : control->iwant)
        c.iwant.push_back(std::move(e));
      for (auto& e : control->graft)
        c.graft.push_back(std::move(e));
      for (auto& e : control->prune)
        c.prune.push_back(std::move(e));
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return rpc;
}

}  // namespace tavoku::p2p::gossipsub
