/*
 * Carries out the page's commands that add, remove and configure providers, their keys and the
 * proxy. A change to the preferences is passed as an edit to save_preferences, which applies it on
 * the blocking pool under the preferences lock and then raises providers_changed. The key commands
 * leave the preferences alone, change the key store and raise that signal themselves. The proxy
 * commands use the key store and the host's own setting. add_provider_settings_commands connects
 * all of them to the page.
 */
#include "app/commands/provider_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "app/commands/settings_files.hpp"
#include "app/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/expected.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/added.hpp"
#include "engine/probe.hpp"
#include "engine/keys.hpp"
#include "engine/proxy.hpp"
#include "host.hpp"

namespace quorvel::app::commands {
namespace {

namespace asio = boost::asio;
using base::ErrorKind;
using providers::EngineHandles;
using providers::Preferences;

// Applied to servers and to profiles separately, so 16 of each fit. Both refusal messages spell
// the number out and must change along with it.
constexpr std::size_t kMaxAdded = 16;
// Choosing this name means making no choice: save_default_model removes the stored entry for it.
constexpr std::string_view kDefaultModel = "default";
constexpr std::string_view kNotSaved = "the settings could not be saved";
constexpr std::string_view kFolderNotCreated = "the profile's folder could not be created";
constexpr std::string_view kKeyNotDeleted = "the key could not be deleted";

bool is_blank(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

// Keychain, file and folder work waits on the blocking pool; a task that never ran is `failure`.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> blocking(F work, std::string_view failure) {
  // The outer result tells whether the task ran; the inner one is the work's own and is passed on
  // as it is.
  auto done = co_await base::async::run_blocking(std::move(work));
  if (!done) co_return base::fail(ErrorKind::Unavailable, failure);
  co_return std::move(*done);
}

// The number after `prefix` in an added id ("custom:3", "claude@3"); none for anything else.
std::optional<std::uint32_t> id_number(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  // std::from_chars accepts no leading plus, so a single one is dropped first: "custom:+3" counts
  // as 3.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All that follows the prefix must be digits that fit 32 bits. "custom:", "custom:3x" and
  // "custom:4294967296" give no number and so occupy none.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return n;
}

// The smallest number from 1 that none of `taken` has.
std::uint32_t first_free_number(const std::set<std::uint32_t>& taken) {
  // With 1, 2 and 4 taken the answer is 3. A number freed by a removal is handed out again, which
  // is why the commands that add something first deal with a key left under the same id.
  std::uint32_t n = 1;
  while (taken.contains(n)) ++n;
  return n;
}

std::string next_server_id(const Preferences& preferences) {
  std::set<std::uint32_t> taken;
  for (const auto& server : preferences.servers) {
    // Ids of another form are skipped. With "custom:1" and "custom:3" in the list the next id is
    // "custom:2".
    if (auto n = id_number(server.id, "custom:")) taken.insert(*n);
  }
  return "custom:" + std::to_string(first_free_number(taken));
}

// Profile numbers are shared by every base provider.
std::string next_profile_id(const Preferences& preferences, std::string_view base_id) {
  std::set<std::uint32_t> taken;
  for (const auto& profile : preferences.profiles) {
    // The last '@' is the one that counts, so a base id with an '@' of its own still works:
    // "a@b@2" gives 2.
    const auto at = profile.id.rfind('@');
    if (at == std::string::npos) continue;
    if (auto n = id_number(std::string_view(profile.id).substr(at), "@")) taken.insert(*n);
  }
  // If "claude@1" exists, the first profile of any other provider gets the number 2, not 1.
  return std::string(base_id) + "@" + std::to_string(first_free_number(taken));
}

using Edit = std::function<base::Result<void>(Preferences&)>;

// The save sequence every preferences command ends with: under the preferences lock `edit` changes
// a copy, the copy is written to "preferences.json", the catalogue is rebuilt from it and it takes
// the place of the current preferences. Any failure leaves the preferences, the file and the
// catalogue as they were.
base::Result<void> edit_preferences(const EngineHandles& engine, const Edit& edit) {
  // Held from the copy to the swap, file write included, so two commands cannot start from the
  // same preferences and lose one of the changes.
  std::lock_guard lock(engine.preferences->mutex);
  Preferences copy = engine.preferences->value;
  // An edit that refuses ends the sequence here, before the file is touched, and its changes go
  // away with the copy.
  QV_TRY_VOID(edit(copy));
  QV_TRY_VOID(write_preferences_file(copy, std::filesystem::path(engine.host->data_folder) / "preferences.json"));
  // Reached only once the file is written, so the catalogue does not run ahead of what a restart
  // would read.
  providers::build_provider_catalogue(*engine.host, copy);
  engine.preferences->value = std::move(copy);
  return {};
}

// The same on the blocking pool; the signal goes up once the lock is let go.
asio::awaitable<base::Result<void>> save_preferences(const EngineHandles& engine, Edit edit) {
  // The work keeps its own copy of the handles and owns the edit, so it does not lean on the
  // caller's references while it runs on the pool.
  auto work = [engine, edit = std::move(edit)] { return edit_preferences(engine, edit); };
  QV_CO_TRY_VOID(co_await blocking(std::move(work), kNotSaved));
  // Not reached when the save failed, so listeners are told only of changes that took effect.
  base::async::notify_unit_watchers(engine.providers_changed);
  co_return base::Result<void>{};
}

std::string view_json(const providers::ProviderView& view) {
  std::string out;
  providers::write_provider_view_json(view, out);
  return out;
}

// The view the listing would show of `provider_id`, without a live probe.
asio::awaitable<base::Result<providers::ProviderView>> listed_view(const EngineHandles& engine,
                                                                   std::string provider_id) {
  // Looked up before the snapshot, so an unknown id ends here without a trip to the pool.
  QV_CO_TRY(providers::ProviderEntry entry, providers::find_provider(*engine.host, provider_id));
  auto take_snapshot = [host = engine.host] { return providers::snapshot_providers(*host); };
  auto snapshot = co_await base::async::run_blocking(std::move(take_snapshot));
  if (!snapshot) co_return base::fail(ErrorKind::Unavailable, "the provider could not be looked at");
  auto row = take_listed_provider(std::move(*snapshot), provider_id);
  // The entry comes from the lookup and the snapshot adds only the health. A provider the snapshot
  // does not have still gets a view, with no health in it.
  providers::ProviderSnapshotRow listed{std::move(entry), row ? std::move(row->health) : std::nullopt};
  co_return co_await providers::build_provider_view_step(engine, std::move(listed));
}

// Only a direct child counts: for the folder "/p/profiles" the home "/p/profiles/a" passes, while
// "/p/profiles/a/b" and "/p/other/a" do not. The paths are compared as written, without looking at
// the disk.
bool is_home_in_profiles_folder(const std::string& home, const std::string& profiles_folder) {
  const std::filesystem::path parent = std::filesystem::path(home).parent_path();
  return parent == std::filesystem::path(profiles_folder);
}

// lstat does not follow a symbolic link, so a link whose target is gone still counts as present
// and is passed on for removal.
bool exists_unfollowed(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes the profile's home and its parent, then narrows both to their owner.
base::Result<void> make_profile_folder(const std::string& profiles_folder, const std::string& folder) {
  std::error_code ec;
  // A folder that is already there is no error, so an addition that failed after this step can be
  // tried again.
  std::filesystem::create_directories(folder, ec);
  // The modes are set explicitly because create_directories leaves existing folders as they are
  // and gives new ones the default mode. 0700 shuts out everyone but the owner.
  if (ec || ::chmod(profiles_folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return base::fail(ErrorKind::Unavailable, kFolderNotCreated);
  }
  return {};
}

}  // namespace

std::optional<providers::ProviderSnapshotRow> take_listed_provider(std::vector<providers::ProviderSnapshotRow> rows,
                                                                   std::string_view provider_id) {
  // The first match is moved out and the other rows are dropped with the vector, which this
  // function owns.
  for (auto& row : rows) {
    if (row.entry.id == provider_id) return std::move(row);
  }
  return std::nullopt;
}

// Checks the title, address and key before anything is stored, then saves the key and the server
// in one edit. The id is chosen inside that edit, since only under the lock is it certain which
// numbers are free.
Reply add_custom_server(const EngineHandles& engine, std::string title, std::string base_url,
                        OptionalSecretText key) {
  QV_CO_TRY(std::string name, providers::check_display_name(title));
  QV_CO_TRY(std::string base, providers::normalize_server_address(base_url));
  std::optional<base::SecretString> checked_key;
  // A key of nothing but white space counts as no key and not as a bad one.
  if (key.value && !is_blank(key.value->text())) {
    QV_CO_TRY(base::SecretString trimmed, providers::check_byok_key(key.value->text()));
    checked_key = std::move(trimmed);
  }
  // The text as it was typed is let go before the first wait; from here on only the checked key is
  // held.
  key.value.reset();

  // std::function may copy its callable, so the id and the key sit behind shared pointers:
  // whichever copy of the edit runs, the id it chooses is visible here afterwards.
  auto id = std::make_shared<std::string>();
  auto key_held = std::make_shared<std::optional<base::SecretString>>(std::move(checked_key));
  Edit add = [keys = engine.keys, id, key_held, name = std::move(name),
              base = std::move(base)](Preferences& copy) -> base::Result<void> {
    // Counted inside the edit, under the lock, so two additions at the same time cannot both take
    // the sixteenth place.
    if (copy.servers.size() >= kMaxAdded) {
      return base::fail(ErrorKind::InvalidRequest, "at most 16 servers can be added");
    }
    *id = next_server_id(copy);
    // No key of an earlier server with this id may stay behind.
    QV_TRY_VOID(*key_held ? keys->save(*id, **key_held) : keys->erase(*id));
    // The store has the key by now, so it is dropped at once and does not wait for the last copy
    // of the edit to go.
    key_held->reset();
    copy.servers.push_back(providers::Server{*id, name, base});
    return {};
  };
  QV_CO_TRY_VOID(co_await save_preferences(engine, std::move(add)));
  // The edit has run by now, so the id is filled in. The server stays added even if the probe ends
  // with an error.
  QV_CO_TRY(providers::ProviderView view, co_await providers::probe_provider_future(engine, *id));
  co_return view_json(view);
}

// Adds a further account of an existing provider. Unlike a new server it brings no key and is not
// probed; the answer is the view the listing would show.
Reply add_account_profile(const EngineHandles& engine, std::string provider_id, std::string name) {
  QV_CO_TRY(providers::ProviderEntry base_entry, providers::find_provider(*engine.host, provider_id));
  // Refused before the key store, the folders or the preferences are touched.
  if (!providers::can_make_profiles(base_entry)) {
    co_return base::fail(ErrorKind::InvalidRequest, "this provider takes no profiles");
  }
  QV_CO_TRY(std::string trimmed, providers::check_display_name(name));
  std::string profiles_folder = providers::profiles_folder_path(*engine.host);

  auto id = std::make_shared<std::string>();
  Edit add = [keys = engine.keys, id, base_id = base_entry.id, with_home = base_entry.home_variable.has_value(),
              profiles_folder = std::move(profiles_folder),
              name = std::move(trimmed)](Preferences& copy) -> base::Result<void> {
    if (copy.profiles.size() >= kMaxAdded) {
      return base::fail(ErrorKind::InvalidRequest, "at most 16 profiles can be added");
    }
    *id = next_profile_id(copy, base_id);
    // The new profile must not inherit the key of an earlier one of the same id.
    QV_TRY_VOID(keys->erase(*id));
    // Only a provider with a home variable gets a folder for the profile. It is made before the
    // profile is listed, so the saved preferences do not name a profile whose folder could not be
    // made.
    if (with_home) {
      const auto folder = std::filesystem::path(profiles_folder) / providers::profile_folder_name(*id);
      QV_TRY_VOID(make_profile_folder(profiles_folder, folder.string()));
    }
    copy.profiles.push_back(providers::Profile{*id, base_id, name});
    return {};
  };
  QV_CO_TRY_VOID(co_await save_preferences(engine, std::move(add)));
  QV_CO_TRY(providers::ProviderView view, co_await listed_view(engine, *id));
  co_return view_json(view);
}

// Removes in the order key, preferences, folder. If the key cannot be deleted the provider stays
// listed, so the removal can be repeated; the folder goes last, when the saved preferences no
// longer name the profile.
Reply remove_added_provider(const EngineHandles& engine, std::string provider_id) {
  QV_CO_TRY(providers::ProviderEntry entry, providers::find_provider(*engine.host, provider_id));
  if (entry.origin == providers::ProviderOrigin::BuiltIn) {
    co_return base::fail(ErrorKind::InvalidRequest, "a built-in provider cannot be removed");
  }
  auto erase_key = [keys = engine.keys, id = entry.id] { return keys->erase(id); };
  QV_CO_TRY_VOID(co_await blocking(std::move(erase_key), kKeyNotDeleted));
  Edit remove = [id = entry.id](Preferences& copy) -> base::Result<void> {
    // The id is looked for in both lists, so the command need not know whether it belongs to a
    // server or a profile.
    const auto servers = std::erase_if(copy.servers, [&](const auto& server) { return server.id == id; });
    const auto profiles = std::erase_if(copy.profiles, [&](const auto& profile) { return profile.id == id; });
    copy.default_models.erase(id);
    // Another command may have removed the entry since the lookup above. The error discards the
    // copy, so the erased default model is not saved either.
    if (servers == 0 && profiles == 0) return base::fail(ErrorKind::InvalidRequest, "no such server or profile");
    return {};
  };
  QV_CO_TRY_VOID(co_await save_preferences(engine, std::move(remove)));

  // Only a home the application made for the profile is removed; a home anywhere else is never touched.
  const std::string profiles_folder = providers::profiles_folder_path(*engine.host);
  if (entry.home_override && is_home_in_profiles_folder(*entry.home_override, profiles_folder)) {
    auto remove_home = [home = *entry.home_override]() -> base::Result<void> {
      // A home that is already gone, for instance deleted by hand, counts as removed.
      if (!exists_unfollowed(home)) return {};
      return providers::profile_folder_removal_error(base::fs::remove_tree(home));
    };
    QV_CO_TRY_VOID(co_await blocking(std::move(remove_home), "the profile's folder could not be removed"));
  }
  // The answer is JSON text, and null is what a command with nothing to report sends.
  co_return std::string("null");
}

Reply save_default_model(const EngineHandles& engine, std::string provider_id, std::optional<std::string> model) {
  QV_CO_TRY(providers::ProviderEntry entry, providers::find_provider(*engine.host, provider_id));
  // From here on an absent model means the default, so the word itself is neither checked as a
  // model id nor stored.
  if (model && *model == kDefaultModel) model.reset();
  if (model) QV_CO_TRY_VOID(providers::check_model_id(*model));
  Edit set = [id = std::move(entry.id), model = std::move(model)](Preferences& copy) -> base::Result<void> {
    if (model) {
      copy.default_models[id] = *model;
    } else {
      // Erasing an entry that does not exist does nothing, so resetting a provider without a
      // chosen model succeeds as well.
      copy.default_models.erase(id);
    }
    return {};
  };
  QV_CO_TRY_VOID(co_await save_preferences(engine, std::move(set)));
  co_return std::string("null");
}

Reply save_byok_key(const EngineHandles& engine, std::string provider_id, SecretText key) {
  QV_CO_TRY(providers::ProviderEntry entry, providers::find_provider_taking_key(*engine.host, provider_id));
  QV_CO_TRY(base::SecretString trimmed, providers::check_byok_key(key.value.text()));
  // The key as it was typed is replaced before the wait; only the checked copy travels to the
  // pool.
  key.value = base::SecretString();
  auto save = [keys = engine.keys, id = std::move(entry.id), secret = std::move(trimmed)] {
    return keys->save(id, secret);
  };
  QV_CO_TRY_VOID(co_await blocking(std::move(save), "the key could not be saved"));
  // No preferences change here, so save_preferences is not involved and the signal has to be
  // raised by hand, after the store has taken the key.
  base::async::notify_unit_watchers(engine.providers_changed);
  co_return std::string("null");
}

Reply delete_byok_key(const EngineHandles& engine, std::string provider_id) {
  QV_CO_TRY(providers::ProviderEntry entry, providers::find_provider_taking_key(*engine.host, provider_id));
  auto erase_key = [keys = engine.keys, id = std::move(entry.id)] { return keys->erase(id); };
  QV_CO_TRY_VOID(co_await blocking(std::move(erase_key), kKeyNotDeleted));
  // Raised after the erase, so whoever looks again on this signal finds the key gone.
  base::async::notify_unit_watchers(engine.providers_changed);
  co_return std::string("null");
}

// Without a URL the answer is the system mode. A URL given here goes out to the page, so callers
// pass the display form and not the full one.
std::string write_proxy_view_json(std::optional<std::string_view> url) {
  if (!url) return R"({"mode":"system"})";
  std::string out = R"({"mode":"custom","url":)";
  base::append_json_string(out, *url);
  out += '}';
  return out;
}

base::Result<std::string> proxy_setting(const EngineHandles& engine) {
  QV_TRY(providers::ProxySetting setting, providers::read_proxy_setting(*engine.host));
  // Any setting other than a custom proxy is reported as the system mode.
  if (const auto* custom = std::get_if<providers::CustomProxy>(&setting)) {
    return write_proxy_view_json(custom->display_url);
  }
  return write_proxy_view_json(std::nullopt);
}

// A URL sets a custom proxy; a missing or blank one goes back to the system's. In both cases the
// key store changes first and the host's setting second, so a failed store leaves the running
// setting as it was.
Reply save_proxy_setting(const EngineHandles& engine, OptionalSecretText url) {
  if (url.value && !is_blank(url.value->text())) {
    QV_CO_TRY(providers::CustomProxy proxy,
              providers::parse_proxy_setting(base::trim_unicode_whitespace(url.value->text())));
    url.value.reset();
    // The full URL is handled as a secret: it goes to the key store under the proxy's own account
    // and not into the preferences file.
    auto save = [keys = engine.keys, full = base::SecretString(proxy.full_url)] {
      return keys->save(providers::kProxyAccount, full);
    };
    QV_CO_TRY_VOID(co_await blocking(std::move(save), "the key could not be saved"));
    // Written before the next line moves the proxy away, after which its display URL could no
    // longer be relied on.
    std::string view = write_proxy_view_json(proxy.display_url);
    providers::store_proxy_setting(*engine.host, providers::ProxySetting{std::move(proxy)});
    co_return view;
  }
  url.value.reset();
  auto erase_proxy = [keys = engine.keys] { return keys->erase(providers::kProxyAccount); };
  QV_CO_TRY_VOID(co_await blocking(std::move(erase_proxy), kKeyNotDeleted));
  // Reached only once the stored URL is gone, so the old proxy does not come back when the setting
  // is next read from the store.
  providers::store_proxy_setting(*engine.host, providers::ProxySetting{providers::SystemProxy{}});
  co_return write_proxy_view_json(std::nullopt);
}

// Puts one thin wrapper per command into the table. The arguments are moved out of the call, so a
// body can use them only once. The engine is passed by reference, so the call must live until the
// awaited command has ended.
void add_provider_settings_commands(CommandBodies& bodies) {
  bodies.add_custom_server = [](CommandCall& call, std::string& title, std::string& base_url,
                                OptionalSecretText& key) -> Reply {
    co_return co_await add_custom_server(call.shell.engine, std::move(title), std::move(base_url), std::move(key));
  };
  bodies.add_account_profile = [](CommandCall& call, std::string& provider_id, std::string& name) -> Reply {
    co_return co_await add_account_profile(call.shell.engine, std::move(provider_id), std::move(name));
  };
  bodies.remove_added_provider = [](CommandCall& call, std::string& provider_id) -> Reply {
    co_return co_await remove_added_provider(call.shell.engine, std::move(provider_id));
  };
  bodies.save_default_model = [](CommandCall& call, std::string& provider_id,
                                 std::optional<std::string>& model) -> Reply {
    co_return co_await save_default_model(call.shell.engine, std::move(provider_id), std::move(model));
  };
  bodies.save_byok_key = [](CommandCall& call, std::string& provider_id, SecretText& key) -> Reply {
    co_return co_await save_byok_key(call.shell.engine, std::move(provider_id), std::move(key));
  };
  bodies.delete_byok_key = [](CommandCall& call, std::string& provider_id) -> Reply {
    co_return co_await delete_byok_key(call.shell.engine, std::move(provider_id));
  };
  // The setting is read without waiting, so a plain function does the work and co_return turns its
  // result into a Reply.
  bodies.proxy_setting = [](CommandCall& call) -> Reply { co_return proxy_setting(call.shell.engine); };
  bodies.save_proxy_setting = [](CommandCall& call, OptionalSecretText& url) -> Reply {
    co_return co_await save_proxy_setting(call.shell.engine, std::move(url));
  };
}

}  // namespace quorvel::app::commands
