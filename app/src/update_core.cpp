#include "update_core.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "tavoku/core/base64.hpp"
#include "web_address.hpp"

namespace tavoku::app::update {
namespace {

// Percent-encodes everything but RFC 3986's unreserved characters, so "/"
// inside the repository path becomes %2F as the files API wants.
std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splits "text" into lines on "\n", dropping a "\r" before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string feed_address(std::string_view host, std::string_view repository) {
  return "https://" + std::string(host) + "/api/v4/projects/" + encode_component(repository) +
         "/repository/files/updates%2Fupdate.json/raw?ref=main";
}

std::optional<std::string> address_refusal(std::string_view url) {
  switch (check_web_address(url)) {
    case WebAddress::kAllowed:
      return std::nullopt;
    case WebAddress::kPlainHttpElsewhere:
      return "plain http is allowed only on this machine";
    case WebAddress::kNotUrl:
    case WebAddress::kNotHttp:
      break;
  }
  return "not an http(s) address";
}

std::string_view platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(_WIN32) && defined(_M_X64)
  return "windows-x86_64";
#else
  return "unknown";
#endif
}

// ---- minisign ------------------------------------------------------------

std::expected<PublicKey, std::string> parse_public_key_line(std::string_view line) {
  const auto raw = core::base64_decode(line);
  if (!raw || raw->size() != 2 + kKeyIdSize + 32) return std::unexpected("malformed public key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected("public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdSize, key.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdSize, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_file) {
  const auto file = core::base64_decode(base64_file);
  if (!file) return std::unexpected("public key setting is not base64");
  const auto lines = lines_of(core::as_text(*file));
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("public key setting is not a minisign public-key file");
  }
  return parse_public_key_line(lines[1]);
}

std::expected<Signature, std::string> parse_signature(std::string_view minisig_text) {
  const auto lines = lines_of(minisig_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("malformed signature file");
  }
  const auto raw = core::base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdSize + 64) return std::unexpected("malformed signature");
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    return std::unexpected("legacy (not prehashed) signatures are not accepted");
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D') return std::unexpected("unknown signature algorithm");
  const auto global = core::base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("malformed global signature");
  Signature sig;
  std::copy_n(raw->begin() + 2, kKeyIdSize, sig.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdSize, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

FileHash::FileHash() {
  crypto_generichash_blake2b_init(&state_, nullptr, 0, 64);
}

void FileHash::update(core::ByteView chunk) {
  crypto_generichash_blake2b_update(&state_, chunk.data(), chunk.size());
}

std::array<std::uint8_t, 64> FileHash::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_blake2b_final(&state_, out.data(), out.size());
  return out;
}

std::optional<std::string> verify(const PublicKey& key, const Signature& signature,
                                  const std::array<std::uint8_t, 64>& file_hash) {
  if (key.key_id != signature.key_id) {
    return "the package was signed with a different key";
  }
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0) {
    return "the package signature does not match";
  }
  core::Bytes global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return "the signature's trusted comment does not match";
  }
  return std::nullopt;
}

// ---- versions ------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  return a.prerelease.size() <=> b.prerelease.size();
}

std::optional<Version> parse_version(std::string_view text) {
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    has_pre = true;
    text = text.substr(0, dash);
  }
  const auto core_parts = split_dots(text);
  if (core_parts.size() != 3) return std::nullopt;
  Version v;
  const auto major = numeric(core_parts[0]), minor = numeric(core_parts[1]),
             patch = numeric(core_parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    for (auto id : split_dots(pre)) {
      if (!identifier_ok(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

// ---- manifest ------------------------------------------------------------

std::expected<Manifest, std::string> parse_manifest(std::string_view text,
                                                    std::string_view platform) {
  if (text.size() > kMaxManifestBytes) return std::unexpected("the manifest is too large");
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected("the manifest is not a JSON object");
  }
  const auto text_field =
      [&](const Json& object, const char* key,
          bool required) -> std::expected<std::optional<std::string>, std::string> {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
      if (required) return std::unexpected(std::string("the manifest has no \"") + key + "\"");
      return std::optional<std::string>();
    }
    if (!it->is_string()) {
      return std::unexpected(std::string("the manifest's \"") + key + "\" is not a string");
    }
    return std::optional<std::string>(it->get<std::string>());
  };
  Manifest m;
  auto version = text_field(doc, "version", true);
  if (!version) return std::unexpected(version.error());
  m.version = **version;
  if (!parse_version(m.version)) {
    return std::unexpected("the manifest's version is not a semantic version");
  }
  auto notes = text_field(doc, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  auto date = text_field(doc, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  m.pub_date = *date;
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return std::unexpected("the manifest has no \"platforms\" object");
  }
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("the manifest has no package for " + std::string(platform));
  }
  auto url = text_field(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  m.url = **url;
  auto signature = text_field(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  m.signature = **signature;
  return m;
}

// ---- progress ------------------------------------------------------------

std::uint32_t progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  if (!total) return 0;
  const double value = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
  if (std::isnan(value) || value <= 0.0) return 0;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  if (value >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);  // truncates toward zero
}

Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  Json payload = Json::object();
  payload["downloaded"] = downloaded;
  payload["progress"] = progress_percent(downloaded, total);
  payload["total"] = total ? Json(*total) : Json(nullptr);
  return payload;
}

}  // namespace tavoku::app::update
