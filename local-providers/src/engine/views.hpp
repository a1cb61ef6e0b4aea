// Provider views: one provider as the page and the chat server see it, the quick listing of
// every provider (which never starts a program), the supplier summary the relay announces, and
// two small steps of removing an account profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "engine/catalogue.hpp"
#include "engine/handles.hpp"
#include "relay/frames.hpp"

namespace quorvel::providers {

namespace health {
struct Ready {
  std::optional<std::string> version;  // when a probe read it
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct NotInstalled {
  friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
struct Outdated {
  std::string version;
  std::string minimum;
  friend bool operator==(const Outdated&, const Outdated&) = default;
};
struct NeedsSignIn {
  friend bool operator==(const NeedsSignIn&, const NeedsSignIn&) = default;
};
struct NeedsKey {
  friend bool operator==(const NeedsKey&, const NeedsKey&) = default;
};
struct Unreachable {
  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};
struct Unsupported {
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
}  // namespace health

using ProviderHealth =
    std::variant<health::Ready, health::NotInstalled, health::Outdated, health::NeedsSignIn, health::NeedsKey,
                 health::Unreachable, health::Unsupported>;

// "ready", "not_installed", "outdated", "needs_sign_in", "needs_key", "unreachable", "unsupported".
[[nodiscard]] std::string_view health_state_name(const ProviderHealth& health) noexcept;

// One usage window of an account.
struct ProviderLimit {
  std::uint8_t used_percent = 0;  // 0 to 100
  std::optional<std::uint32_t> window_minutes;
  std::optional<std::int64_t> resets_at;
  friend bool operator==(const ProviderLimit&, const ProviderLimit&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("used_percent", &ProviderLimit::used_percent),
                             base::field("window_minutes", &ProviderLimit::window_minutes),
                             base::field("resets_at", &ProviderLimit::resets_at));
  }
};

struct ProviderBalance {
  std::int64_t cents = 0;
  std::string currency;
  friend bool operator==(const ProviderBalance&, const ProviderBalance&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("cents", &ProviderBalance::cents),
                             base::field("currency", &ProviderBalance::currency));
  }
};

// What a probe found of the account (each text already cleaned and cut to 120 bytes).
struct ProviderAccount {
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  std::vector<ProviderLimit> limits;
  std::optional<ProviderBalance> balance;
  friend bool operator==(const ProviderAccount&, const ProviderAccount&) = default;
  static constexpr auto json_record() {
    return base::json_record(base::field("email", &ProviderAccount::email),
                             base::field("organization", &ProviderAccount::organization),
                             base::field("plan", &ProviderAccount::plan),
                             base::field("limits", &ProviderAccount::limits),
                             base::field("balance", &ProviderAccount::balance));
  }
};

struct ProviderView {
  std::string id;
  std::string title;
  ProviderKind kind = ProviderKind::Subscription;
  ProviderHealth health;
  std::vector<std::string> models;
  std::optional<std::string> default_model;
  ProviderOrigin origin = ProviderOrigin::BuiltIn;
  bool profiles = false;  // account profiles can be made from it
  std::optional<ProviderAccount> account;
  friend bool operator==(const ProviderView&, const ProviderView&) = default;
  static constexpr auto json_record() {
    return base::json_record(
        base::field("id", &ProviderView::id), base::field("title", &ProviderView::title),
        base::field("kind", &ProviderView::kind), base::field("health", &ProviderView::health),
        base::field("models", &ProviderView::models),
        base::field("default_model", &ProviderView::default_model),
        base::field("origin", &ProviderView::origin), base::field("profiles", &ProviderView::profiles),
        base::field("account", &ProviderView::account));
  }
};

// One catalogue entry as a snapshot took it: agent programs carry their install health.
struct ProviderSnapshotRow {
  ProviderEntry entry;
  std::optional<ProviderHealth> health;
};

// Compact JSON with every key, in declared order; an absent value is null.
void write_provider_view_json(const ProviderView& view, std::string& out);

// The view of `entry` with the given health, models and account, and the saved default model.
[[nodiscard]] ProviderView build_provider_view(const EngineHandles& engine, const ProviderEntry& entry,
                                               ProviderHealth health, std::vector<std::string> models,
                                               std::optional<ProviderAccount> account);

// The current catalogue in order; an agent program is ready (no version) when it is found
// along the search path and not installed otherwise; endpoints carry no health. Looks at the
// file system.
[[nodiscard]] std::vector<ProviderSnapshotRow> snapshot_providers(const ProviderHost& host);

// One row's view as the listing makes it: an agent program's health and own models; an
// endpoint's health as its listing check gives it. No program is started.
[[nodiscard]] boost::asio::awaitable<ProviderView> build_provider_view_step(const EngineHandles& engine,
                                                                            ProviderSnapshotRow row);

// Every provider's view in catalogue order, endpoints checked one after another. Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<ProviderView>> list_providers(const EngineHandles& engine);

[[nodiscard]] relay::SupplierEntry provider_summary_for_relay(const ProviderView& view);

// True when `path` exists, links followed (a link to nothing is absent).
[[nodiscard]] bool path_exists(const std::string& path);

// A failed removal of a profile's folder as "the profile's folder could not be removed".
[[nodiscard]] base::Result<void> profile_folder_removal_error(const base::fs::FsResult<void>& outcome);

}  // namespace quorvel::providers

template <>
struct quorvel::base::JsonCodec<quorvel::providers::ProviderKind> {
  static void write(std::string& out, providers::ProviderKind kind);
};
template <>
struct quorvel::base::JsonCodec<quorvel::providers::ProviderOrigin> {
  static void write(std::string& out, providers::ProviderOrigin origin);
};
// {"state": ...} first; a ready health adds "version" (text or null), an outdated one "version"
// and "minimum".
template <>
struct quorvel::base::JsonCodec<quorvel::providers::ProviderHealth> {
  static void write(std::string& out, const providers::ProviderHealth& health);
};
