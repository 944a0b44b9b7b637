#pragma once

// The compact binary encoding shared by every wire record and stored record.
//
//   integers     fixed width, little-endian (u8 = 1, u32 = 4, u64 = 8 bytes)
//   bool         one byte, 0 or 1; anything else is refused
//   text         u64 byte length, then the bytes; must be valid UTF-8
//   byte string  u64 length, then the bytes          (std::vector<uint8_t>)
//   fixed array  the N raw bytes, no length           (std::array<uint8_t, N>)
//   optional     tag byte 0 (absent) or 1 then the value; other tags refused
//   list         u64 element count, then the elements (std::vector<T>)
//   enumeration  u32 variant index, then the variant's payload (std::variant)
//   record       its fields in declaration order, nothing between them
//
// A record describes its fields once, and both directions derive from that:
//
//   struct HistoryRequest {
//     ByteArray<32> requester_pubkey;
//     std::uint64_t since_ms = 0;
//     std::uint32_t limit = 0;
//     static constexpr auto fields() {
//       return std::tuple{&HistoryRequest::requester_pubkey, &HistoryRequest::since_ms,
//                         &HistoryRequest::limit};
//     }
//   };
//
// A variant without payload is an empty record whose fields() is std::tuple{}.
// Decoding consumes its input exactly; decode_lenient ignores what follows the
// value and exists only for the outer envelope of a peer's request.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/error.hpp"

namespace tavoku::core::codec {

inline constexpr std::string_view kTrailingBytesText =
    "Slice had bytes remaining after deserialization";

// Appends encoded values to a byte buffer.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void put_raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void put_u8(std::uint8_t v) { out_.push_back(v); }

  template <std::integral T>
  void put_int(T value) {
    using U = std::make_unsigned_t<T>;
    auto v = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out_.push_back(static_cast<std::uint8_t>(v & 0xff));
      if constexpr (sizeof(T) > 1) v = static_cast<U>(v >> 8);
    }
  }

 private:
  Bytes& out_;
};

// Reads encoded values from a byte view. The first failure is kept as the
// error text; every read after it fails too.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  // Fails and returns false; the text names what was wrong with the input.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool take(std::size_t n, ByteView& out) {
    if (failed()) return false;
    if (n > remaining()) {
      return fail("unexpected end of input: needed " + std::to_string(n) + " bytes, " +
                  std::to_string(remaining()) + " left");
    }
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  template <std::integral T>
  bool get_int(T& value) {
    ByteView b;
    if (!take(sizeof(T), b)) return false;
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
      if constexpr (sizeof(T) > 1) v = static_cast<U>(v << 8);
      v = static_cast<U>(v | b[i]);
    }
    value = static_cast<T>(v);
    return true;
  }

  // Reads a u64 length and checks that many units of unit_size bytes can
  // still follow, so a forged length never makes us allocate.
  bool get_length(std::size_t unit_size, std::size_t& length);

 private:
  ByteView in_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Codec<T> gives the encoded size, the encoding and the decoding of T.
// Decoding assigns into a default-constructed value and returns false with
// the reader's error set on bad input.
template <class T, class Enable = void>
struct Codec;

template <class T>
concept Encodable = requires(const T& cv, T& v, Writer& w, Reader& r) {
  { Codec<T>::size(cv) } -> std::same_as<std::size_t>;
  Codec<T>::write(w, cv);
  { Codec<T>::read(r, v) } -> std::same_as<bool>;
};

template <class T>
concept Record = requires {
  T::fields();
};

// The smallest number of bytes any value of T encodes to; lists refuse
// element counts their remaining input cannot hold.
template <class T>
constexpr std::size_t min_size();

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// Applies f to each field of a record (const or not).
template <class R, class F>
void for_each_field(R& record, F&& f) {
  std::apply([&](auto... member) { (f(record.*member), ...); }, std::remove_cvref_t<R>::fields());
}

template <class R, class F>
bool all_fields(R& record, F&& f) {
  return std::apply([&](auto... member) { return (f(record.*member) && ...); },
                    std::remove_cvref_t<R>::fields());
}

template <class M>
struct MemberType;
template <class C, class M>
struct MemberType<M C::*> {
  using type = M;
};

}  // namespace detail

template <detail::Integer T>
struct Codec<T> {
  static std::size_t size(const T&) { return sizeof(T); }
  static void write(Writer& w, const T& v) { w.put_int(v); }
  static bool read(Reader& r, T& v) { return r.get_int(v); }
};

template <>
struct Codec<bool> {
  static std::size_t size(const bool&) { return 1; }
  static void write(Writer& w, const bool& v) { w.put_u8(v ? 1 : 0); }
  static bool read(Reader& r, bool& v);
};

template <>
struct Codec<std::string> {
  static std::size_t size(const std::string& v) { return 8 + v.size(); }
  static void write(Writer& w, const std::string& v) {
    w.put_int<std::uint64_t>(v.size());
    w.put_raw(as_bytes(v));
  }
  static bool read(Reader& r, std::string& v);
};

template <>
struct Codec<Bytes> {
  static std::size_t size(const Bytes& v) { return 8 + v.size(); }
  static void write(Writer& w, const Bytes& v) {
    w.put_int<std::uint64_t>(v.size());
    w.put_raw(v);
  }
  static bool read(Reader& r, Bytes& v);
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  using T = std::array<std::uint8_t, N>;
  static std::size_t size(const T&) { return N; }
  static void write(Writer& w, const T& v) { w.put_raw(v); }
  static bool read(Reader& r, T& v) {
    ByteView b;
    if (!r.take(N, b)) return false;
    std::copy(b.begin(), b.end(), v.begin());
    return true;
  }
};

template <class E, std::size_t N>
requires(!std::same_as<E, std::uint8_t>) struct Codec<std::array<E, N>> {
  using T = std::array<E, N>;
  static std::size_t size(const T& v) {
    std::size_t n = 0;
    for (const auto& e : v)
      n += Codec<E>::size(e);
    return n;
  }
  static void write(Writer& w, const T& v) {
    for (const auto& e : v)
      Codec<E>::write(w, e);
  }
  static bool read(Reader& r, T& v) {
    for (auto& e : v) {
      if (!Codec<E>::read(r, e)) return false;
    }
    return true;
  }
};

template <class E>
struct Codec<std::optional<E>> {
  using T = std::optional<E>;
  static std::size_t size(const T& v) { return 1 + (v ? Codec<E>::size(*v) : 0); }
  static void write(Writer& w, const T& v) {
    w.put_u8(v ? 1 : 0);
    if (v) Codec<E>::write(w, *v);
  }
  static bool read(Reader& r, T& v) {
    std::uint8_t tag = 0;
    if (!r.get_int(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) {
      return r.fail("invalid option tag " + std::to_string(tag) + ", expected 0 or 1");
    }
    return Codec<E>::read(r, v.emplace());
  }
};

template <class E, class A>
requires(!std::same_as<E, std::uint8_t>) struct Codec<std::vector<E, A>> {
  using T = std::vector<E, A>;
  static_assert(min_size<E>() > 0, "list elements must occupy at least one byte");
  static std::size_t size(const T& v) {
    std::size_t n = 8;
    for (const auto& e : v)
      n += Codec<E>::size(e);
    return n;
  }
  static void write(Writer& w, const T& v) {
    w.put_int<std::uint64_t>(v.size());
    for (const auto& e : v)
      Codec<E>::write(w, e);
  }
  static bool read(Reader& r, T& v) {
    std::size_t count = 0;
    if (!r.get_length(min_size<E>(), count)) return false;
    v.clear();
    v.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!Codec<E>::read(r, v.emplace_back())) return false;
    }
    return true;
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using T = std::variant<Ts...>;
  static_assert(sizeof...(Ts) <= UINT32_MAX);

  static std::size_t size(const T& v) {
    return 4 +
           std::visit([](const auto& alt) { return Codec<std::decay_t<decltype(alt)>>::size(alt); },
                      v);
  }
  static void write(Writer& w, const T& v) {
    w.put_int<std::uint32_t>(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(w, alt); }, v);
  }
  static bool read(Reader& r, T& v) {
    std::uint32_t index = 0;
    if (!r.get_int(index)) return false;
    if (index >= sizeof...(Ts)) {
      return r.fail("invalid variant index " + std::to_string(index) + ", expected below " +
                    std::to_string(sizeof...(Ts)));
    }
    return read_alternative(r, v, index, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static bool read_alternative(Reader& r, T& v, std::uint32_t index, std::index_sequence<I...>) {
    bool ok = false;
    ((I == index
          ? (ok = Codec<std::variant_alternative_t<I, T>>::read(r, v.template emplace<I>()), true)
          : false) ||
     ...);
    return ok;
  }
};

template <Record T>
struct Codec<T> {
  static std::size_t size(const T& v) {
    std::size_t n = 0;
    detail::for_each_field(
        v, [&](const auto& f) { n += Codec<std::remove_cvref_t<decltype(f)>>::size(f); });
    return n;
  }
  static void write(Writer& w, const T& v) {
    detail::for_each_field(
        v, [&](const auto& f) { Codec<std::remove_cvref_t<decltype(f)>>::write(w, f); });
  }
  static bool read(Reader& r, T& v) {
    return detail::all_fields(
        v, [&](auto& f) { return Codec<std::remove_cvref_t<decltype(f)>>::read(r, f); });
  }
};

template <class T>
constexpr std::size_t min_size() {
  if constexpr (detail::Integer<T>) {
    return sizeof(T);
  } else if constexpr (std::same_as<T, bool> || detail::IsOptional<T>::value) {
    return 1;
  } else if constexpr (std::same_as<T, std::string> || detail::IsVector<T>::value) {
    return 8;
  } else if constexpr (detail::IsArray<T>::value) {
    return std::tuple_size_v<T> * min_size<typename T::value_type>();
  } else if constexpr (detail::IsVariant<T>::value) {
    return 4;
  } else if constexpr (Record<T>) {
    return std::apply(
        [](auto... member) {
          return (std::size_t{0} + ... +
                  min_size<typename detail::MemberType<decltype(member)>::type>());
        },
        T::fields());
  } else {
    static_assert(sizeof(T) == 0, "type has no binary encoding");
    return 0;
  }
}

// Appends the encoding of value to out.
template <Encodable T>
void encode_into(Bytes& out, const T& value) {
  out.reserve(out.size() + Codec<T>::size(value));
  Writer w(out);
  Codec<T>::write(w, value);
}

// The encoding of value. Encoding cannot fail.
template <Encodable T>
Bytes encode(const T& value) {
  Bytes out;
  encode_into(out, value);
  return out;
}

template <Encodable T>
std::size_t encoded_size(const T& value) {
  return Codec<T>::size(value);
}

// Decodes one T that must fill bytes exactly. Failures are Serialization
// errors carrying the decoder's text.
template <Encodable T>
Result<T> decode(ByteView bytes) {
  Reader r(bytes);
  T value{};
  if (!Codec<T>::read(r, value)) return fail(CoreError::serialization(r.error()));
  if (r.remaining() != 0) return fail(CoreError::serialization(std::string(kTrailingBytesText)));
  return value;
}

// Decodes one T from the start of bytes and ignores whatever follows it.
// Only the outer envelope of a peer's request is read this way.
template <Encodable T>
Result<T> decode_lenient(ByteView bytes) {
  Reader r(bytes);
  T value{};
  if (!Codec<T>::read(r, value)) return fail(CoreError::serialization(r.error()));
  return value;
}

}  // namespace tavoku::core::codec
