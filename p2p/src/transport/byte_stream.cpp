/*
 * Reads and writes messages on a byte stream whose reads may return fewer bytes than asked for. A
 * read of zero bytes counts as the end of the stream: an error inside a message, but the normal
 * finish for read_to_end. Both readers that build a message take a limit from the caller, so a
 * peer cannot make them buffer without bound.
 */
#include "tavoku/p2p/transport/byte_stream.hpp"

#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p {

Task<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // A short read is normal, so each turn asks for the part still unfilled. An empty buffer
    // succeeds without touching the stream.
    auto n = co_await stream.read_some(buffer.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail(Errc::Closed, "stream ended early");
    done += *n;
  }
  co_return Result<void>{};
}

Task<Result<core::Bytes>> read_length_prefixed(ByteStream& stream, std::size_t max_len) {
  // One byte at a time, so nothing that follows the message is consumed.
  std::uint8_t prefix[varint::kMaxLen];
  std::size_t used = 0;
  std::uint64_t length = 0;
  for (;;) {
    auto n = co_await stream.read_some({prefix + used, 1});
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail(Errc::Closed, "stream ended early");
    ++used;
    const auto decoded = varint::decode({prefix, used});
    if (decoded.status == varint::Status::Ok) {
      length = decoded.value;
      break;
    }
    if (decoded.status == varint::Status::Invalid) co_return fail(Errc::Protocol, "bad varint");
  }
  // Checked before the allocation, since the peer chose the length. Passing it also means the cast
  // to size_t loses nothing.
  if (length > max_len)
    co_return fail(Errc::TooLarge, "message of " + std::to_string(length) + " bytes");
  core::Bytes message(static_cast<std::size_t>(length));
  auto done = co_await read_exact(stream, message);
  if (!done) co_return std::unexpected(done.error());
  co_return message;
}

Task<Result<core::Bytes>> read_to_end(ByteStream& stream, std::size_t max_len) {
  core::Bytes out;
  std::uint8_t buffer[16384];
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    // out never exceeds max_len, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a read of 3 fails and a read of 2 fits.
    if (*n > max_len - out.size())
      co_return fail(Errc::TooLarge, "more than " + std::to_string(max_len) + " bytes");
    out.insert(out.end(), buffer, buffer + *n);
  }
}

core::Bytes length_prefixed(core::ByteView payload) {
  core::Bytes out;
  out.reserve(payload.size() + varint::kMaxLen);
  varint::append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace tavoku::p2p
