#include "engine/catalogue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "base/url.hpp"
#include "host.hpp"

namespace quorvel::providers {
namespace {

ProviderEntry acp(std::string_view id, std::string_view title, std::vector<std::string> args,
                  std::string_view binary, std::vector<std::string> config_folders) {
  return new_cli_entry(id, title, driver::Acp{std::move(args)}, binary, std::move(config_folders));
}

ProviderEntry vendor(std::string_view id, std::string_view title, std::string_view base) {
  return new_endpoint_entry(id, title, base, ProviderKind::ApiKey);
}

ProviderEntry local(std::string_view id, std::string_view title, std::string_view base) {
  return new_endpoint_entry(id, title, base, ProviderKind::LocalModel);
}

// A profile may copy a built-in that has a home of its own or takes an API key.
const ProviderEntry* profile_base(const std::vector<ProviderEntry>& entries, std::string_view base_id) {
  for (const auto& e : entries) {
    if (e.id == base_id && can_make_profiles(e)) return &e;
  }
  return nullptr;
}

std::string parent_folder_of(const std::string& path, std::string* name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    *name = trimmed;
    return {};
  }
  *name = trimmed.substr(slash + 1);
  return slash == 0 ? std::string("/") : trimmed.substr(0, slash);
}

std::string join_path(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

std::string_view origin_name(ProviderOrigin origin) noexcept {
  switch (origin) {
    case ProviderOrigin::BuiltIn: return "built_in";
    case ProviderOrigin::Server: return "server";
    case ProviderOrigin::Profile: return "profile";
  }
  return "built_in";
}

std::string_view kind_name(ProviderKind kind) noexcept {
  switch (kind) {
    case ProviderKind::Subscription: return "subscription";
    case ProviderKind::Acp: return "acp";
    case ProviderKind::ApiKey: return "api_key";
    case ProviderKind::LocalModel: return "local_model";
  }
  return "subscription";
}

std::string format_version(const CliVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

std::optional<CliVersion> parse_cli_version(std::string_view text) {
  const auto is_run_char = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_run_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_run_char(text[end])) ++end;
    const std::string_view run = text.substr(at, end - at);
    at = end;

    std::array<std::uint32_t, 3> numbers{};
    std::size_t found = 0;
    bool fits = true;
    for (std::size_t piece = 0; piece <= run.size() && found < numbers.size() && fits;) {
      const std::size_t dot = std::min(run.find('.', piece), run.size());
      const std::string_view digits = run.substr(piece, dot - piece);
      piece = dot + 1;
      if (digits.empty()) continue;
      const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), numbers[found]);
      fits = error == std::errc() && last == digits.data() + digits.size();
      if (fits) ++found;
    }
    if (fits && found == numbers.size()) return CliVersion{numbers[0], numbers[1], numbers[2]};
  }
  return std::nullopt;
}

ProviderEntry new_cli_entry(std::string_view id, std::string_view title, ProviderDriver driver,
                            std::string_view binary, std::vector<std::string> config_folders) {
  ProviderEntry e;
  e.id = id;
  e.title = title;
  e.config_folders = std::move(config_folders);
  e.binary = std::string(binary);
  e.kind = std::holds_alternative<driver::Acp>(driver) ? ProviderKind::Acp : ProviderKind::Subscription;
  e.driver = std::move(driver);
  return e;
}

ProviderEntry new_endpoint_entry(std::string_view id, std::string_view title, std::string_view base,
                                 ProviderKind kind) {
  ProviderEntry e;
  e.id = id;
  e.title = title;
  e.kind = kind;
  e.driver = driver::OpenAiCompatible{std::string(base), kind == ProviderKind::ApiKey};
  return e;
}

std::vector<ProviderEntry> built_in_providers() {
  std::vector<ProviderEntry> out;
  out.reserve(15);

  auto antigravity = new_cli_entry("antigravity", "Antigravity", driver::Antigravity{}, "agy", {});
  antigravity.minimum_version = kAntigravityMinimumVersion;
  out.push_back(std::move(antigravity));

  auto codex = new_cli_entry("codex", "Codex", driver::Codex{}, "codex", {".codex"});
  codex.home_variable = "CODEX_HOME";
  codex.models = {"gpt-5.5", "gpt-5.5-codex"};
  out.push_back(std::move(codex));

  auto claude = new_cli_entry("claude", "Claude Code", driver::Claude{}, "claude", {".claude", ".claude.json"});
  claude.home_variable = "CLAUDE_CONFIG_DIR";
  claude.models = {"sonnet", "opus", "haiku"};
  claude.login_command = "claude auth login";
  out.push_back(std::move(claude));

  out.push_back(acp("acp:gemini", "Gemini CLI", {"--acp"}, "gemini", {".gemini"}));
  out.push_back(acp("acp:opencode", "OpenCode", {"acp"}, "opencode", {".config/opencode", ".local/share/opencode"}));
  out.push_back(acp("acp:kiro", "Kiro", {"acp", "--agent-engine=v3", "--auth-method=cli"}, "kiro-cli",
                    {".kiro", "Library/Application Support/kiro-cli"}));
  auto kimi = acp("acp:kimi", "Kimi Code", {"acp"}, "kimi", {".kimi"});
  kimi.home_variable = "KIMI_SHARE_DIR";
  kimi.login_command = "kimi login";
  out.push_back(std::move(kimi));

  out.push_back(vendor("byok:openrouter", "OpenRouter", "https://openrouter.ai/api/v1"));
  out.push_back(vendor("byok:openai", "OpenAI", "https://api.openai.com/v1"));
  out.push_back(vendor("byok:anthropic", "Anthropic", "https://api.anthropic.com/v1"));
  out.push_back(vendor("byok:google", "Google AI", "https://generativelanguage.googleapis.com/v1beta/openai"));
  auto moonshot = vendor("byok:moonshot", "Moonshot", "https://api.moonshot.ai/v1");
  moonshot.balance_path = "users/me/balance";
  out.push_back(std::move(moonshot));

  out.push_back(local("local:ollama", "Ollama", "http://127.0.0.1:11434/v1"));
  out.push_back(local("local:lmstudio", "LM Studio", "http://127.0.0.1:1234/v1"));
  out.push_back(local("local:mlx", "MLX", "http://127.0.0.1:8080/v1"));
  return out;
}

bool can_make_profiles(const ProviderEntry& entry) noexcept {
  return entry.origin == ProviderOrigin::BuiltIn &&
         (entry.home_variable.has_value() || entry.kind == ProviderKind::ApiKey);
}

Catalogue new_empty_catalogue() { return std::make_shared<const std::vector<ProviderEntry>>(); }

void build_provider_catalogue(ProviderHost& host, const Preferences& preferences) {
  const std::string profiles_folder = profiles_folder_path(host);
  std::vector<ProviderEntry> entries = built_in_providers();

  for (const auto& agent : host.settings.acp_agents) {
    entries.push_back(new_cli_entry("acp:custom:" + agent.id, agent.title, driver::Acp{agent.args}, agent.command, {}));
  }
  for (auto& e : entries) {
    if (const auto it = host.settings.binaries.find(e.id); it != host.settings.binaries.end() && e.binary) {
      e.binary = it->second;
    }
    if (const auto it = host.settings.local_endpoints.find(e.id); it != host.settings.local_endpoints.end()) {
      if (auto* oai = std::get_if<driver::OpenAiCompatible>(&e.driver); oai && !oai->needs_key) {
        oai->base = it->second;
      }
    }
  }
  for (const auto& server : preferences.servers) {
    auto e = new_endpoint_entry(server.id, server.title, server.base,
                                is_loopback_http_url(server.base) ? ProviderKind::LocalModel : ProviderKind::ApiKey);
    e.origin = ProviderOrigin::Server;
    entries.push_back(std::move(e));
  }
  for (const auto& profile : preferences.profiles) {
    const ProviderEntry* base = profile_base(entries, profile.base);
    if (base == nullptr) continue;
    ProviderEntry e = *base;
    e.id = profile.id;
    e.title = base->title + " (" + profile.name + ")";
    e.config_folders.clear();
    e.home_override.reset();
    if (base->home_variable) e.home_override = join_path(profiles_folder, profile_folder_name(profile.id));
    e.origin = ProviderOrigin::Profile;
    entries.push_back(std::move(e));
  }

  auto published = std::make_shared<const std::vector<ProviderEntry>>(std::move(entries));
  const std::unique_lock lock(host.catalogue_lock);
  host.catalogue = std::move(published);
}

Catalogue read_provider_catalogue(const ProviderHost& host) {
  const std::shared_lock lock(host.catalogue_lock);
  return host.catalogue;
}

base::Result<ProviderEntry> find_provider(const ProviderHost& host, std::string_view provider_id) {
  const Catalogue catalogue = read_provider_catalogue(host);
  for (const auto& entry : *catalogue) {
    if (entry.id == provider_id) return entry;
  }
  return base::fail(base::ErrorKind::InvalidRequest, "unknown provider");
}

std::string profiles_folder_path(const ProviderHost& host) {
  std::string name;
  const std::string parent = parent_folder_of(host.data_folder, &name);
  return join_path(parent, name + "-profiles");
}

std::string profile_folder_name(std::string_view profile_id) {
  std::string out(profile_id);
  for (char& c : out) {
    if (c == ':' || c == '@') c = '-';
  }
  return out;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> resolve_provider_binary(const ProviderHost& host, const ProviderEntry& entry) {
  if (!entry.binary) return std::nullopt;
  const std::string& binary = *entry.binary;
  if (!binary.empty() && binary.front() == '/') {
    if (is_executable_file(binary)) return binary;
    return std::nullopt;
  }
  if (binary.empty() || binary.find('/') != std::string::npos) return std::nullopt;
  std::string_view rest = host.search_path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate = join_path(std::string(folder), binary);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool is_loopback_http_url(std::string_view text) {
  const auto url = base::Url::parse(text);
  if (!url) return false;
  if (url->scheme() != "http" || !url->username().empty() || !url->password().empty()) return false;
  const std::string_view host = url->hostname();
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace quorvel::providers
