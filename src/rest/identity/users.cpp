#include "rest/identity/users.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user_creation.hpp"
#include "logic/identity/user_view.hpp"
#include "middleware/admin_guard.hpp"
#include "middleware/jwt_guard.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::int64_t kDefaultUserPageSize = 50;
constexpr std::int64_t kMaxUserPageSize = 200;

struct CreateUserBody {
  std::string username;
  std::string password;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> mobile_number;
  std::optional<bool> is_admin;
  std::optional<bool> is_temporary_password;
};

json::Decoded<CreateUserBody> decode_create_user(const json::Json& body) {
  CreateUserBody out;
  auto read = [&](auto& field, std::string_view key) -> json::Decoded<void> {
    using T = std::remove_reference_t<decltype(field)>;
    json::Decoded<T> value;
    if constexpr (json::detail::IsOptional<T>::value) {
      value = json::optional<typename T::value_type>(body, key);
    } else {
      value = json::required<T>(body, key);
    }
    if (!value) return std::unexpected(std::move(value.error()));
    field = std::move(*value);
    return {};
  };
  for (auto result :
       {read(out.username, "username"), read(out.password, "password"),
        read(out.first_name, "firstName"), read(out.last_name, "lastName"),
        read(out.email, "email"), read(out.mobile_number, "mobileNumber"),
        read(out.is_admin, "isAdmin"), read(out.is_temporary_password, "isTemporaryPassword")}) {
    if (!result) return std::unexpected(std::move(result.error()));
  }
  return out;
}

// The trimmed fields; an empty mobile number is none. The password is kept as sent.
logic::CreateUserRequest new_user_of(const CreateUserBody& body, bool is_admin,
                                     bool is_temporary_password) {
  std::optional<std::string> mobile;
  if (body.mobile_number) {
    const auto trimmed = text::trim(*body.mobile_number);
    if (!trimmed.empty()) mobile = std::string(trimmed);
  }
  return logic::CreateUserRequest{
      .username = std::string(text::trim(body.username)),
      .password = body.password,
      .first_name = std::string(text::trim(body.first_name)),
      .last_name = std::string(text::trim(body.last_name)),
      .email = std::string(text::trim(body.email)),
      .mobile_number = std::move(mobile),
      .is_admin = is_admin,
      .is_temporary_password = is_temporary_password,
  };
}

std::expected<void, ApiError> validate_contact_fields(const CreateUserBody& body) {
  if (!logic::validate_email(body.email)) {
    return std::unexpected(ApiError::invalid_input("invalid email"));
  }
  if (body.mobile_number && !logic::validate_mobile_number(*body.mobile_number)) {
    return std::unexpected(ApiError::invalid_input("invalid mobile number"));
  }
  return {};
}

http::Response created_user(const logic::User& user) {
  return http::Response::json(201, logic::serialize_user_response(logic::user_to_response(user)));
}

http::HandlerResult create_admin(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_user);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto valid = validate_contact_fields(*body); !valid) return std::unexpected(valid.error());
  const auto acting = acting_user(context);
  const auto new_user = new_user_of(*body, /*is_admin=*/true, /*is_temporary_password=*/false);
  if (auto too_long = logic::check_user_text_bounds(new_user)) {
    return std::unexpected(ApiError::from(std::move(*too_long)));
  }
  auto password_hash = logic::hash_new_account_password(new_user);
  if (!password_hash) return std::unexpected(ApiError::from(std::move(password_hash.error())));

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  const auto* caller = find_caller(context);
  const bool caller_is_admin = caller != nullptr && !caller->is_system_client() && caller->is_admin;
  auto closed = logic::first_admin_creation_closed_in_tx(*tx, caller_is_admin);
  if (!closed) return std::unexpected(ApiError::from(std::move(closed.error())));
  if (*closed) {
    // The refusal the access policy gives such a caller once an administrator exists.
    const bool person = caller != nullptr && !caller->is_system_client();
    return middleware::policy_denied_response(person ? "admin_access_required"
                                                     : "user_session_required");
  }
  auto user =
      logic::create_user_in_tx(new_user, std::move(*password_hash), acting, *tx, *app.activities);
  if (!user) return std::unexpected(ApiError::from(std::move(user.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  if (user->is_admin && app.admin_state) {
    app.admin_state->admin_exists = true;
    app.admin_state->admin_checked = true;
  }
  return created_user(*user);
}

http::HandlerResult create_user(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_user);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto valid = validate_contact_fields(*body); !valid) return std::unexpected(valid.error());
  const auto new_user = new_user_of(*body, body->is_admin.value_or(false),
                                    body->is_temporary_password.value_or(true));
  if (auto too_long = logic::check_user_text_bounds(new_user)) {
    return std::unexpected(ApiError::from(std::move(*too_long)));
  }
  auto password_hash = logic::hash_new_account_password(new_user);
  if (!password_hash) return std::unexpected(ApiError::from(std::move(password_hash.error())));

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto user = logic::create_user_in_tx(new_user, std::move(*password_hash), acting_user(context),
                                       *tx, *app.activities);
  if (!user) return std::unexpected(ApiError::from(std::move(user.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return created_user(*user);
}

http::HandlerResult get_user(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input("invalid user_id"));

  auto user = app.users->get_user(id->to_string());
  if (!user) return std::unexpected(ApiError::from(std::move(user.error())));
  auto view = logic::user_response_with_teams(*app.users, *user, app.pool);
  if (!view) return std::unexpected(ApiError::from(std::move(view.error())));
  return http::Response::json(200, logic::serialize_user_response(*view));
}

http::HandlerResult list_users(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto page = page_bounds(*query, kDefaultUserPageSize, kMaxUserPageSize);
  if (!page) return std::unexpected(std::move(page.error()));
  const auto [offset, limit] = *page;

  std::optional<std::string> team_id;
  if (auto raw = query->text("teamId")) {
    auto parsed = Uuid::parse(*raw);
    if (!parsed) return std::unexpected(ApiError::invalid_input("invalid team_id"));
    team_id = parsed->to_string();
  }
  const auto name = query->filter_text("name");

  // The page starts at the requested offset itself, not at the start of the page of
  // `limit` users that holds it.
  auto list = app.users->list_users_from(team_id, name, offset, limit);
  if (!list) return std::unexpected(ApiError::from(std::move(list.error())));

  std::vector<logic::UserResponse> views;
  views.reserve(list->users.size());
  for (const auto& user : list->users) views.push_back(logic::user_to_response(user));
  if (auto completed = logic::build_user_responses(views, app.pool); !completed) {
    return std::unexpected(ApiError::from(std::move(completed.error())));
  }

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& view : views) items.push_back(logic::serialize_user_response(view));
  return http::Response::json(200, page_answer(std::move(items), *page, list->total));
}

}  // namespace

std::vector<http::Route> user_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/admins",
       .operation = "create_admin",
       .handler = create_admin,
       .body_limit = http::kSmallBodyLimit},
      {.method = "POST",
       .pattern = "/api/v1/users",
       .operation = "create_user",
       .handler = create_user,
       .body_limit = http::kSmallBodyLimit},
      {.method = "GET",
       .pattern = "/api/v1/users",
       .operation = "list_users",
       .handler = list_users},
      {.method = "GET",
       .pattern = "/api/v1/users/{id}",
       .operation = "get_user",
       .handler = get_user},
  };
}

}  // namespace quorvel::rest
