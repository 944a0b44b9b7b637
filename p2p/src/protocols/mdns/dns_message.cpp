#include "tavoku/p2p/protocols/mdns/dns_message.hpp"

#include <algorithm>

namespace tavoku::p2p::mdns {
namespace {

constexpr std::size_t kHeaderLen = 12;
constexpr std::uint16_t kTopBit = 0x8000;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

class Reader {
 public:
  explicit Reader(core::ByteView packet) : packet_(packet) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == packet_.size(); }

  Result<std::uint8_t> u8() {
    if (pos_ + 1 > packet_.size()) return truncated();
    return packet_[pos_++];
  }
  Result<std::uint16_t> u16() {
    if (pos_ + 2 > packet_.size()) return truncated();
    const auto value = static_cast<std::uint16_t>((packet_[pos_] << 8) | packet_[pos_ + 1]);
    pos_ += 2;
    return value;
  }
  Result<std::uint32_t> u32() {
    if (pos_ + 4 > packet_.size()) return truncated();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | packet_[pos_ + i];
    pos_ += 4;
    return value;
  }
  Result<core::ByteView> bytes(std::size_t n) {
    if (n > packet_.size() - pos_) return truncated();
    auto out = packet_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A name at the current position, following compression pointers. Each
  // pointer must lead strictly before the previous jump's target, so the
  // walk always ends; the jump count and the name length are bounded too.
  Result<std::string> name() {
    std::string out;
    std::size_t wire_len = 1;  // the final zero
    std::size_t at = pos_;
    std::size_t limit = pos_;  // a pointer must lead before this
    std::size_t jumps = 0;
    bool jumped = false;
    while (true) {
      if (at >= packet_.size()) return truncated();
      const std::uint8_t len = packet_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= packet_.size()) return truncated();
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | packet_[at + 1];
        if (!jumped) pos_ = at + 2;
        jumped = true;
        if (++jumps > kMaxPointerJumps)
          return fail(Errc::Protocol, "dns name has too many compression pointers");
        if (target >= limit || target >= at)
          return fail(Errc::Protocol, "dns name compression pointer does not lead backwards");
        limit = target;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(Errc::Protocol, "dns name uses an unknown label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > packet_.size()) return truncated();
      wire_len += 1 + len;
      if (wire_len > kMaxNameLen) return fail(Errc::Protocol, "dns name is too long");
      if (!out.empty()) out.push_back('.');
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(packet_[at + 1 + i]);
        if (c == '.' || c == '\0')
          return fail(Errc::Protocol, "dns label holds a dot or a zero byte");
        out.push_back(c);
      }
      at += 1 + len;
    }
  }

 private:
  static std::unexpected<Error> truncated() {
    return fail(Errc::Protocol, "dns message ends early");
  }

  core::ByteView packet_;
  std::size_t pos_ = 0;
};

// Reads a value or passes the reader's error on; the record layouts below
// are long runs of such reads.
#define TRY_ASSIGN(var, expr)                                      \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<Question> read_question(Reader& in) {
  TRY_ASSIGN(name, in.name());
  TRY_ASSIGN(type, in.u16());
  TRY_ASSIGN(klass, in.u16());
  Question q;
  q.name = std::move(name);
  q.type = type;
  q.klass = static_cast<std::uint16_t>(klass & ~kTopBit);
  q.unicast_response = (klass & kTopBit) != 0;
  return q;
}

Result<Record> read_record(Reader& in) {
  TRY_ASSIGN(name, in.name());
  TRY_ASSIGN(type, in.u16());
  TRY_ASSIGN(klass, in.u16());
  TRY_ASSIGN(ttl, in.u32());
  TRY_ASSIGN(rdlength, in.u16());
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.klass = static_cast<std::uint16_t>(klass & ~kTopBit);
  r.cache_flush = (klass & kTopBit) != 0;
  r.ttl = ttl;
  const std::size_t start = in.position();
  const std::size_t end = start + rdlength;
  switch (static_cast<RecordType>(type)) {
    case RecordType::Ptr: {
      // The target may be compressed, pointing anywhere before it.
      TRY_ASSIGN(target, in.name());
      r.data = PtrData{std::move(target)};
      break;
    }
    case RecordType::Txt: {
      TRY_ASSIGN(body, in.bytes(rdlength));
      TxtData txt;
      for (std::size_t i = 0; i < body.size();) {
        const std::size_t len = body[i];
        if (i + 1 + len > body.size())
          return fail(Errc::Protocol, "dns txt string runs past its record");
        txt.strings.emplace_back(reinterpret_cast<const char*>(body.data() + i + 1), len);
        i += 1 + len;
      }
      r.data = std::move(txt);
      break;
    }
    case RecordType::A: {
      if (rdlength != 4) return fail(Errc::Protocol, "dns A record is not 4 bytes");
      TRY_ASSIGN(body, in.bytes(4));
      AData a;
      std::copy(body.begin(), body.end(), a.address.begin());
      r.data = a;
      break;
    }
    case RecordType::Aaaa: {
      if (rdlength != 16) return fail(Errc::Protocol, "dns AAAA record is not 16 bytes");
      TRY_ASSIGN(body, in.bytes(16));
      AaaaData a;
      std::copy(body.begin(), body.end(), a.address.begin());
      r.data = a;
      break;
    }
    default: {
      TRY_ASSIGN(body, in.bytes(rdlength));
      r.data = RawData{core::Bytes(body.begin(), body.end())};
      break;
    }
  }
  if (in.position() != end)
    return fail(Errc::Protocol, "dns record data does not match its length");
  return r;
}

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void raw(core::ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  core::Bytes take() { return std::move(out_); }

 private:
  core::Bytes out_;
};

// The wire length of a dotted name, or 0 when it cannot be written.
std::size_t name_len(std::string_view name) {
  if (name.empty()) return 1;
  std::size_t total = 1;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelLen) return 0;
    if (label.find('\0') != std::string_view::npos) return 0;
    total += 1 + label.size();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return total > kMaxNameLen ? 0 : total;
}

Result<void> write_name(Writer& out, std::string_view name) {
  if (name_len(name) == 0) return fail(Errc::InvalidArgument, "dns name cannot be written");
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out.u8(static_cast<std::uint8_t>(dot - start));
    out.raw(name.substr(start, dot - start));
    start = dot + 1;
  }
  out.u8(0);
  return {};
}

bool data_matches(const Record& r) {
  switch (static_cast<RecordType>(r.type)) {
    case RecordType::Ptr:
      return std::holds_alternative<PtrData>(r.data);
    case RecordType::Txt:
      return std::holds_alternative<TxtData>(r.data);
    case RecordType::A:
      return std::holds_alternative<AData>(r.data);
    case RecordType::Aaaa:
      return std::holds_alternative<AaaaData>(r.data);
    default:
      return std::holds_alternative<RawData>(r.data);
  }
}

Result<void> write_record(Writer& out, const Record& r) {
  if (!data_matches(r))
    return fail(Errc::InvalidArgument, "dns record data does not match its type");
  if (auto ok = write_name(out, r.name); !ok) return ok;
  out.u16(r.type);
  out.u16(static_cast<std::uint16_t>((r.klass & ~kTopBit) | (r.cache_flush ? kTopBit : 0)));
  out.u32(r.ttl);
  const std::size_t length_at = out.size();
  out.u16(0);
  if (const auto* ptr = std::get_if<PtrData>(&r.data)) {
    if (auto ok = write_name(out, ptr->target); !ok) return ok;
  } else if (const auto* txt = std::get_if<TxtData>(&r.data)) {
    for (const auto& s : txt->strings) {
      if (s.size() > kMaxTxtStringLen)
        return fail(Errc::InvalidArgument, "dns txt string is longer than 255 bytes");
      out.u8(static_cast<std::uint8_t>(s.size()));
      out.raw(s);
    }
  } else if (const auto* a = std::get_if<AData>(&r.data)) {
    out.raw(core::ByteView(a->address));
  } else if (const auto* aaaa = std::get_if<AaaaData>(&r.data)) {
    out.raw(core::ByteView(aaaa->address));
  } else {
    out.raw(core::ByteView(std::get<RawData>(r.data).bytes));
  }
  const std::size_t length = out.size() - length_at - 2;
  if (length > 0xFFFF) return fail(Errc::TooLarge, "dns record data is too long");
  out.patch_u16(length_at, static_cast<std::uint16_t>(length));
  if (out.size() > kMaxPacketLen) return fail(Errc::TooLarge, "dns message is too large");
  return {};
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

Result<Message> decode(core::ByteView packet) {
  if (packet.size() > kMaxPacketLen) return fail(Errc::TooLarge, "dns message is too large");
  Reader in(packet);
  Message m;
  TRY_ASSIGN(id, in.u16());
  TRY_ASSIGN(flags, in.u16());
  std::array<std::uint16_t, 4> counts{};
  for (auto& count : counts) {
    TRY_ASSIGN(value, in.u16());
    count = value;
  }
  m.id = id;
  m.flags = flags;
  std::size_t total = 0;
  for (const auto count : counts)
    total += count;
  if (total > kMaxEntries) return fail(Errc::TooLarge, "dns message has too many records");
  // Each entry takes at least five bytes (a one-byte name and its type and
  // class), so counts the packet cannot hold are refused before any work.
  if (total * 5 > packet.size() - kHeaderLen) return fail(Errc::Protocol, "dns message ends early");
  m.questions.reserve(counts[0]);
  for (std::size_t i = 0; i < counts[0]; ++i) {
    TRY_ASSIGN(q, read_question(in));
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  for (std::size_t s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (std::size_t i = 0; i < counts[s + 1]; ++i) {
      TRY_ASSIGN(r, read_record(in));
      sections[s]->push_back(std::move(r));
    }
  }
  if (!in.at_end()) return fail(Errc::Protocol, "dns message has bytes after its records");
  return m;
}

Result<core::Bytes> encode(const Message& m) {
  const std::size_t total =
      m.questions.size() + m.answers.size() + m.authorities.size() + m.additionals.size();
  if (total > kMaxEntries) return fail(Errc::TooLarge, "dns message has too many records");
  Writer out;
  out.u16(m.id);
  out.u16(m.flags);
  out.u16(static_cast<std::uint16_t>(m.questions.size()));
  out.u16(static_cast<std::uint16_t>(m.answers.size()));
  out.u16(static_cast<std::uint16_t>(m.authorities.size()));
  out.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = write_name(out, q.name); !ok) return std::unexpected(ok.error());
    out.u16(q.type);
    out.u16(static_cast<std::uint16_t>((q.klass & ~kTopBit) | (q.unicast_response ? kTopBit : 0)));
    if (out.size() > kMaxPacketLen) return fail(Errc::TooLarge, "dns message is too large");
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = write_record(out, r); !ok) return std::unexpected(ok.error());
    }
  }
  return out.take();
}

std::size_t encoded_size(const Record& r) {
  std::size_t size = name_len(r.name) + 10;
  if (const auto* ptr = std::get_if<PtrData>(&r.data)) {
    size += name_len(ptr->target);
  } else if (const auto* txt = std::get_if<TxtData>(&r.data)) {
    for (const auto& s : txt->strings)
      size += 1 + s.size();
  } else if (std::holds_alternative<AData>(r.data)) {
    size += 4;
  } else if (std::holds_alternative<AaaaData>(r.data)) {
    size += 16;
  } else {
    size += std::get<RawData>(r.data).bytes.size();
  }
  return size;
}

#undef TRY_ASSIGN

}  // namespace tavoku::p2p::mdns
