// Creating, saving, unlocking and using the identity key, and taking the
// storage key the registry hands over.

#include <filesystem>

#include "tavoku/app/command.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/keystore.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::app {
namespace {

constexpr std::string_view kTarget = "tavoku_desktop";

Json summary(const core::Identity& identity, const std::optional<std::string>& peer_id) {
  Json out = Json::object();
  out["pubkey_hex"] = identity.public_key_hex();
  out["username"] = identity.username() ? Json(*identity.username()) : Json(nullptr);
  out["peer_id"] = peer_id ? Json(*peer_id) : Json(nullptr);
  return out;
}

CommandResult generate_keypair(CommandContext& ctx, const Json&) {
  auto identity = std::make_shared<const core::Identity>(core::Identity::generate());
  Json result = summary(*identity, std::nullopt);
  ctx.state.identity.set(std::move(identity));
  return result;
}

CommandResult get_identity(CommandContext& ctx, const Json&) {
  return ctx.state.identity.read([&](const auto& identity) -> Json {
    if (!identity) return nullptr;
    return summary(*identity, ctx.state.local_peer_id.get());
  });
}

CommandResult sign_data(CommandContext& ctx, const Json& args) {
  auto identity = ctx.state.identity.get();
  if (!identity) return command_error("No identity loaded");
  const auto& message = args.at("message").get_ref<const std::string&>();
  return core::to_hex(identity->sign(core::as_bytes(message)));
}

CommandResult save_identity(CommandContext& ctx, const Json& args) {
  const auto& password = args.at("password").get_ref<const std::string&>();
  // Held for the whole save, so a new or loaded identity waits for it.
  return ctx.state.identity.read([&](const auto& identity) -> CommandResult {
    if (!identity) return command_error("no identity loaded");
    const auto path = core::keystore::path_for(password);
    if (auto saved = core::keystore::save(*identity, password, path); !saved) {
      return command_error(saved.error().to_string());
    }
    TLOG(INFO, kTarget, "keystore saved for user", {{"path", path.string()}});
    return "keystore saved successfully";
  });
}

CommandResult load_identity(CommandContext& ctx, const Json& args) {
  const auto& password = args.at("password").get_ref<const std::string&>();
  const auto path = core::keystore::path_for(password);
  auto loaded = core::keystore::load(password, path);
  if (!loaded) return command_error(loaded.error().to_string());
  auto identity = std::make_shared<const core::Identity>(std::move(*loaded));
  Json result = summary(*identity, std::nullopt);
  ctx.state.identity.set(std::move(identity));
  TLOG(INFO, kTarget, "keystore loaded for user", {{"path", path.string()}});
  return result;
}

CommandResult keystore_exists(CommandContext&, const Json& args) {
  const auto path = core::keystore::path_for(args.at("email").get_ref<const std::string&>());
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

CommandResult set_storage_key(CommandContext& ctx, const Json& args) {
  const auto& text = args.at("storageKeyHex").get_ref<const std::string&>();
  if (text.size() != 64) return command_error("storage key must be 64 hex characters");
  for (char c : text) {
    if (!is_hex_digit(c)) return command_error("storage key must be valid hex");
  }
  const bool all_zero = text.find_first_not_of('0') == std::string::npos;
  const bool all_f = text.find_first_not_of("fF") == std::string::npos;
  if (all_zero || all_f) return command_error("storage key is too weak");
  ctx.state.storage_key_hex.set(text);
  TLOG(INFO, kTarget, "storage key set from server");
  return nullptr;
}

CommandResult has_storage_key(CommandContext& ctx, const Json&) {
  return ctx.state.storage_key_hex.get().has_value();
}

}  // namespace

void add_identity_commands(CommandTable& table) {
  table.add({"generate_keypair", {}, SyncHandler(generate_keypair)});
  table.add({"get_identity", {}, SyncHandler(get_identity)});
  table.add({"sign_data", {{"message", ArgType::Text}}, SyncHandler(sign_data)});
  // Argon2 holds a thread for long: both run on the worker pool.
  table.add({"save_identity", {{"password", ArgType::Text}}, SyncHandler(save_identity), true});
  table.add({"load_identity", {{"password", ArgType::Text}}, SyncHandler(load_identity), true});
  table.add({"keystore_exists", {{"email", ArgType::Text}}, SyncHandler(keystore_exists)});
  table.add({"set_storage_key", {{"storageKeyHex", ArgType::Text}}, SyncHandler(set_storage_key)});
  table.add({"has_storage_key", {}, SyncHandler(has_storage_key)});
}

}  // namespace tavoku::app
