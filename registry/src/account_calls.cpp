// Sign-up, sign-in and user lookup.

#include "body.hpp"
#include "service_support.hpp"
#include "tavoku/core/ed25519.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/registry/registry_service.hpp"
#include "tavoku/registry/signature_check.hpp"
#include "tavoku/registry/validation.hpp"

namespace tavoku::registry {
namespace {

constexpr std::string_view kRegisterPurpose = "register";
constexpr std::string_view kLoginPurpose = "login";

std::optional<ApiError> username_problem(std::string_view username) {
  switch (check_username(username)) {
    case UsernameCheck::Ok:
      return std::nullopt;
    case UsernameCheck::TooShort:
      return ApiError{400, "username too short: use 2 to 32 characters"};
    case UsernameCheck::TooLong:
      return ApiError{400, "username too long: use 2 to 32 characters"};
    case UsernameCheck::BadCharacter:
      break;
  }
  return ApiError{400, "invalid username: use letters, digits, \"_\" and \"-\""};
}

ApiError code_problem(CodeBook::Outcome outcome) {
  switch (outcome) {
    case CodeBook::Outcome::Expired:
      return {400, "code expired: ask for a new one"};
    case CodeBook::Outcome::TooManyAttempts:
      return {429, "too many attempts: ask for a new code"};
    case CodeBook::Outcome::Ok:
    case CodeBook::Outcome::Invalid:
      break;
  }
  return {400, "invalid code"};
}

bool is_public_key(std::string_view hex) {
  const auto key = core::from_hex_array<32>(hex);
  return key && core::ed25519::is_valid_public_key(*key);
}

}  // namespace

std::expected<ApiReply, ApiError> RegistryService::account_reply(const Account& account) {
  auto storage_key =
      secret_.open_storage_key(fold_case(account.username), account.sealed_storage_key);
  if (!storage_key) {
    // Only a different or damaged secret file gets here.
    TLOG(ERROR, kServiceTarget, "cannot open a stored storage key; is the secret file right?",
         {{"username", account.username}});
    return std::unexpected(ApiError{500, "internal server error"});
  }
  return ok(nlohmann::json{{"email", account.email},
                           {"username", account.username},
                           {"pubkey", account.pubkey},
                           {"registered_at", account.registered_at},
                           {"storage_key", core::to_hex(storage_key->view())}});
}

ApiReply RegistryService::register_account(const Body& body, std::string_view client) {
  const auto email = body.text("email");
  const auto username = body.text("username");
  if (body.error()) return error_reply(*body.error());
  if (auto problem = username_problem(username)) return error_reply(*problem);
  if (!is_valid_email(email)) return error_reply({400, "invalid email"});

  const auto t = now();
  // The client pays for the attempt before anything is looked up, so the
  // answers below ("username taken", "email already registered") cannot be
  // used to test many names or addresses from one place.
  auto attempt = client_codes_->try_acquire(client, t);
  if (!attempt) return error_reply(storage_failure(attempt.error()));
  if (!*attempt) return error_reply({429, std::string(kTooManyCodesText)});

  auto by_name = storage_.account_by_username(username);
  if (!by_name) return error_reply(storage_failure(by_name.error()));
  if (*by_name) return error_reply({409, "username taken"});
  auto by_email = storage_.account_by_email(email);
  if (!by_email) return error_reply(storage_failure(by_email.error()));
  if (*by_email) return error_reply({409, "email already registered"});

  const auto email_key = fold_case(email);
  auto recent = codes_.recently_issued(kRegisterPurpose, email_key, t);
  if (!recent) return error_reply(storage_failure(recent.error()));
  if (*recent) {
    return error_reply({429, "rate limit exceeded: wait a minute before asking for another code"});
  }
  auto mailbox = address_codes_->try_acquire("mail:" + email_key, t);
  if (!mailbox) return error_reply(storage_failure(mailbox.error()));
  if (!*mailbox) return error_reply({429, std::string(kTooManyCodesText)});
  // A later sign-up for the same address replaces the earlier one's code.
  auto code = codes_.issue(kRegisterPurpose, email_key, username, t);
  if (!code) return error_reply(storage_failure(code.error()));
  mailer_.send_code(email, *code);
  TLOG(INFO, kServiceTarget, "sign-up code issued", {{"username", username}});
  return ok_message("verification code sent");
}

ApiReply RegistryService::verify_registration(const Body& body) {
  const auto email = body.text("email");
  const auto code = body.text("code");
  const auto pubkey = body.text("pubkey");
  const auto sig = body.text("sig");
  if (body.error()) return error_reply(*body.error());
  if (!is_valid_email(email)) return error_reply({400, "invalid email"});
  if (!is_public_key(pubkey)) return error_reply({400, "invalid public key"});
  // The signature proves the caller holds the key being registered. It is
  // checked before the code so that a bad signature does not use up a try.
  if (!verify_signature(pubkey, signed_text({email, code, pubkey}), sig)) {
    return error_reply({401, "invalid signature"});
  }

  auto checked = codes_.check(kRegisterPurpose, fold_case(email), code, now());
  if (!checked) return error_reply(storage_failure(checked.error()));
  if (checked->outcome != CodeBook::Outcome::Ok) return error_reply(code_problem(checked->outcome));

  const auto& username = checked->detail;
  core::SecretBytes<32> storage_key;
  core::random_bytes(storage_key.span());
  NewAccount fresh;
  fresh.username = username;
  fresh.email = email;
  fresh.pubkey = fold_case(pubkey);  // hex: folding is lower-casing
  fresh.registered_at = now();
  fresh.sealed_storage_key = secret_.seal_storage_key(fold_case(username), storage_key);
  auto created = storage_.create_account(fresh);
  if (!created) {
    switch (created.error().kind) {
      case StorageError::Kind::UsernameTaken:
        return error_reply({409, "username taken"});
      case StorageError::Kind::EmailTaken:
        return error_reply({409, "email already registered"});
      case StorageError::Kind::Failure:
        break;
    }
    return error_reply(storage_failure(created.error()));
  }
  TLOG(INFO, kServiceTarget, "account created", {{"username", created->username}});
  auto reply = account_reply(*created);
  return reply ? *reply : error_reply(reply.error());
}

// An unknown identifier is treated like a known one as far as the caller
// can see: the same reply, and a code that can be tried (and fails) the
// same way, so the calls do not reveal which names and addresses have
// accounts.
ApiReply RegistryService::send_login_code(const Body& body, std::string_view client) {
  const auto identifier = body.text("identifier");
  if (body.error()) return error_reply(*body.error());
  const bool is_email = identifier.find('@') != std::string::npos;
  if (is_email && !is_valid_email(identifier)) return error_reply({400, "invalid email"});
  if (!is_email) {
    if (auto problem = username_problem(identifier)) return error_reply(*problem);
  }
  const auto identifier_key = fold_case(identifier);
  if (auto allowed = allow_code("login:" + identifier_key, client); !allowed) {
    return error_reply(allowed.error());
  }

  auto account =
      is_email ? storage_.account_by_email(identifier) : storage_.account_by_username(identifier);
  if (!account) return error_reply(storage_failure(account.error()));
  const auto t = now();
  if (*account) {
    // Codes to one mailbox are spaced out and capped however the account is
    // named. Within the spacing the code sent a moment ago stays the valid
    // one; the reply cannot say so without telling that the account exists.
    const auto email_key = fold_case((*account)->email);
    auto recent = codes_.recently_issued(kLoginPurpose, email_key, t);
    if (!recent) return error_reply(storage_failure(recent.error()));
    StorageResult<bool> mailbox = false;
    if (!*recent) mailbox = address_codes_->try_acquire("mail:" + email_key, t);
    if (!mailbox) return error_reply(storage_failure(mailbox.error()));
    if (*mailbox) {
      auto code = codes_.issue(kLoginPurpose, email_key, {}, t);
      if (!code) return error_reply(storage_failure(code.error()));
      mailer_.send_code((*account)->email, *code);
      TLOG(INFO, kServiceTarget, "sign-in code issued", {{"username", (*account)->username}});
    }
  } else {
    // A stand-in code under the identifier, kept and spaced like a real one.
    const auto address = "unknown:" + identifier_key;
    auto recent = codes_.recently_issued(kLoginPurpose, address, t);
    if (!recent) return error_reply(storage_failure(recent.error()));
    if (!*recent) {
      auto code = codes_.issue(kLoginPurpose, address, {}, t);
      if (!code) return error_reply(storage_failure(code.error()));
    }
  }
  return ok_message("if an account matches, a code was sent to its e-mail address");
}

ApiReply RegistryService::verify_login_code(const Body& body) {
  const auto identifier = body.text("identifier");
  const auto code = body.text("code");
  if (body.error()) return error_reply(*body.error());
  const bool is_email = identifier.find('@') != std::string::npos;
  auto account =
      is_email ? storage_.account_by_email(identifier) : storage_.account_by_username(identifier);
  if (!account) return error_reply(storage_failure(account.error()));
  const auto address = *account ? fold_case((*account)->email) : "unknown:" + fold_case(identifier);
  auto checked = codes_.check(kLoginPurpose, address, code, now());
  if (!checked) return error_reply(storage_failure(checked.error()));
  if (checked->outcome != CodeBook::Outcome::Ok || !*account) {
    return error_reply(code_problem(checked->outcome));
  }
  TLOG(INFO, kServiceTarget, "signed in", {{"username", (*account)->username}});
  auto reply = account_reply(**account);
  return reply ? *reply : error_reply(reply.error());
}

ApiReply RegistryService::lookup(std::string name) {
  auto account = account_named(name);
  if (!account) return error_reply(account.error());
  return ok(nlohmann::json{{"username", account->username}, {"pubkey", account->pubkey}});
}

}  // namespace tavoku::registry
