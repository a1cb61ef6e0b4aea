/*
 * Turns catalogue entries into provider views and writes them as JSON. list_providers takes a
 * snapshot on the blocking pool and hands its rows one by one to build_provider_view_step, which
 * uses the health a row carries or, if it has none, awaits the endpoint check; both branches end
 * in build_provider_view. The codecs at the bottom write the enum and health fields inside that
 * JSON. health_state_name feeds both the health codec and the relay summary, so the two name a
 * state alike.
 */
#include "engine/views.hpp"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "base/async/runtime.hpp"
#include "engine/turns.hpp"
#include "host.hpp"
#include "openai_compat.hpp"

namespace quorvel::providers {

std::string_view health_state_name(const ProviderHealth& health) noexcept {
  // Indexed by the variant's position, so the order must match the alternatives of ProviderHealth:
  // Outdated is third, index 2, and gives "outdated".
  static constexpr std::string_view kNames[] = {"ready",     "not_installed", "outdated",   "needs_sign_in",
                                                "needs_key", "unreachable",   "unsupported"};
  // Compares counts only: a missing name stops the build, two swapped names do not.
  static_assert(std::size(kNames) == std::variant_size_v<ProviderHealth>);
  return kNames[health.index()];
}

void write_provider_view_json(const ProviderView& view, std::string& out) { out += base::write_json(view); }

ProviderView build_provider_view(const EngineHandles& engine, const ProviderEntry& entry,
                                 ProviderHealth health, std::vector<std::string> models,
                                 std::optional<ProviderAccount> account) {
  return ProviderView{
      .id = entry.id,
      .title = entry.title,
      .kind = entry.kind,
      .health = std::move(health),
      .models = std::move(models),
      .default_model = saved_default_model(engine, entry.id),
      .origin = entry.origin,
      .profiles = can_make_profiles(entry),
      .account = std::move(account),
  };
}

std::vector<ProviderSnapshotRow> snapshot_providers(const ProviderHost& host) {
  const Catalogue catalogue = read_provider_catalogue(host);
  std::vector<ProviderSnapshotRow> rows;
  rows.reserve(catalogue->size());
  for (const auto& entry : *catalogue) {
    // Left empty for an endpoint, which is what tells build_provider_view_step to run the endpoint
    // check.
    std::optional<ProviderHealth> health;
    if (!std::holds_alternative<driver::OpenAiCompatible>(entry.driver)) {
      // One arm is spelled as ProviderHealth because Ready and NotInstalled have no common type
      // for the conditional to settle on.
      health =
          resolve_provider_binary(host, entry) ? ProviderHealth(health::Ready{}) : health::NotInstalled{};
    }
    rows.push_back(ProviderSnapshotRow{entry, std::move(health)});
  }
  return rows;
}

// g++ 12 takes Asio's coroutine frames (a class operator new and delete pair) for a mismatched
// pair once it inlines the step's start into the listing; AddressSanitizer still checks the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<ProviderView> build_provider_view_step(const EngineHandles& engine,
                                                              ProviderSnapshotRow row) {
  // The row is taken by value, so it lives in the coroutine's frame across the co_await below and
  // its health can be moved out.
  if (row.health)
    co_return build_provider_view(engine, row.entry, std::move(*row.health), row.entry.models, std::nullopt);
  // The listing keeps the endpoint's health only; its models stay the entry's own.
  EndpointModels checked = co_await list_endpoint_models(engine, row.entry, false);
  co_return build_provider_view(engine, row.entry, std::move(checked.health), row.entry.models, std::nullopt);
}

// `engine` stays a reference across each suspension, so the caller must keep it alive until the
// awaitable is done.
boost::asio::awaitable<std::vector<ProviderView>> list_providers(const EngineHandles& engine) {
  // The snapshot looks for programs on disk, which is the blocking pool's work. The callable is
  // a named local: g++ 12 destroys a temporary lambda with captures twice inside co_await.
  auto take_snapshot = [host = engine.host] { return snapshot_providers(*host); };
  auto snapshot = co_await base::async::run_blocking(std::move(take_snapshot));
  std::vector<ProviderView> views;
  // A failed run on the pool becomes an empty list, since the return type has no place for an
  // error.
  if (!snapshot) co_return views;
  views.reserve(snapshot->size());
  for (auto& row : *snapshot) {
    ProviderView view = co_await build_provider_view_step(engine, std::move(row));
    views.push_back(std::move(view));
  }
  co_return views;
}

#pragma GCC diagnostic pop

// Carries the state's name alone: an outdated program's version and minimum stay out of the
// summary.
relay::SupplierEntry provider_summary_for_relay(const ProviderView& view) {
  return relay::SupplierEntry{
      .id = view.id,
      .title = view.title,
      .kind = std::string(kind_name(view.kind)),
      .state = std::string(health_state_name(view.health)),
  };
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // Whatever makes stat fail counts as absent, including a parent folder the process may not
  // search.
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<void> profile_folder_removal_error(const base::fs::FsResult<void>& outcome) {
  // The cause held in `outcome` is dropped; callers get one fixed kind and text.
  if (outcome) return {};
  return base::fail(base::ErrorKind::Unavailable, "the profile's folder could not be removed");
}

}  // namespace quorvel::providers

namespace quorvel::base {

void JsonCodec<providers::ProviderKind>::write(std::string& out, providers::ProviderKind kind) {
  append_json_string(out, providers::kind_name(kind));
}

void JsonCodec<providers::ProviderOrigin>::write(std::string& out, providers::ProviderOrigin origin) {
  append_json_string(out, providers::origin_name(origin));
}

void JsonCodec<providers::ProviderHealth>::write(std::string& out, const providers::ProviderHealth& health) {
  out += R"({"state":)";
  append_json_string(out, providers::health_state_name(health));
  // Each extra key brings its own leading comma, so a state without data closes right after its
  // name. Ready's version is optional and goes through write_value, which gives null when it is
  // unset; Outdated's two texts are plain strings.
  if (const auto* ready = std::get_if<providers::health::Ready>(&health)) {
    out += R"(,"version":)";
    detail::write_value(out, ready->version);
  } else if (const auto* outdated = std::get_if<providers::health::Outdated>(&health)) {
    out += R"(,"version":)";
    append_json_string(out, outdated->version);
    out += R"(,"minimum":)";
    append_json_string(out, outdated->minimum);
  }
  out += '}';
}

}  // namespace quorvel::base
