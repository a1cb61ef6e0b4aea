#include "engine/added.hpp"

#include <gtest/gtest.h>

namespace quorvel::providers {
namespace {

TEST(AddedRules, ModelIds) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
      {"gpt-5.5-codex", true},       {"vendor/model@v1+x:y", true},  {"default", true},
      {"-x", false},                 {".x", false},                  {"@x", false},
      {"a b", false},                {"mod\xC3\xA9l", false},        {" a", false},
      {"9lives", true},              {"a\n", false},
  };
  for (const auto& [text, ok] : cases) {
    const auto r = check_model_id(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!r) {
      EXPECT_EQ(r.error(), base::engine_error_new(base::ErrorKind::InvalidRequest, "the model id is not a plain model name"));
    }
  }
}

TEST(AddedRules, ServerAddresses) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  https://llm.example/v1/  ", "https://llm.example/v1"},
      {"http://127.0.0.1:8000/v1/", "http://127.0.0.1:8000/v1"},
      {"https://LLM.example:443/api", "https://llm.example/api"},
      {"https://llm.example", "https://llm.example"},
      {"https://llm.example//", "https://llm.example"},
      {"http://localhost:1/", "http://localhost:1"},
      {"http://[::1]:9/a", "http://[::1]:9/a"},
      {"http://192.168.1.4:8000", std::nullopt},
      {"http://llm.example", std::nullopt},
      {"https://user@llm.example", std::nullopt},
      {"https://:pw@llm.example", std::nullopt},
      {"https://llm.example/?", std::nullopt},
      {"https://llm.example/#", std::nullopt},
      {"ftp://llm.example", std::nullopt},
      {"llm.example", std::nullopt},
      {"https://llm.example/" + std::string(493, 'a'), std::nullopt},  // 513 bytes
      {"https://llm.example/" + std::string(492, 'a'), "https://llm.example/" + std::string(492, 'a')},
  };
  for (const auto& [text, expected] : cases) {
    const auto r = normalize_server_address(text);
    ASSERT_EQ(r.has_value(), expected.has_value()) << text;
    if (r) {
      EXPECT_EQ(*r, *expected);
      EXPECT_EQ(normalize_server_address(*r), *r) << "not idempotent: " << text;
    } else {
      EXPECT_EQ(r.error().message, "a server address is https://... or http://127.0.0.1:<port>/... without a password");
    }
  }
}

TEST(AddedRules, DisplayNames) {
  std::string forty_eight;
  for (int i = 0; i < 48; ++i) forty_eight += "\xD0\x96";  // two bytes each
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {forty_eight, forty_eight},
      {forty_eight + "\xD0\x96", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\xC2\x85" "b", std::nullopt},  // U+0085 is a C1 control inside the name
      {"  Home box  ", "Home box"},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},
  };
  for (const auto& [text, expected] : cases) {
    const auto r = check_display_name(text);
    ASSERT_EQ(r.has_value(), expected.has_value()) << text;
    if (r) {
      EXPECT_EQ(*r, *expected);
    } else {
      EXPECT_EQ(r.error().message, "a name takes 1 to 48 characters");
    }
  }
}

TEST(AddedRules, NumberedIds) {
  const std::pair<std::string_view, bool> cases[] = {
      {"custom:1", true},  {"custom:65535", true}, {"custom:+12", true},  {"custom:+0", true},
      {"custom:", false},  {"custom:0", false},    {"custom:07", false},  {"custom:65536", false},
      {"custom:-3", false}, {"custom:1a", false},  {"custom: 1", false},  {"custom:+", false},
      {"Custom:1", false}, {"custom:99999999999999999999", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_numbered_id(id, "custom:"), ok) << id;
  EXPECT_TRUE(is_numbered_id("byok:openai@2", "byok:openai@"));
}

TEST(AddedRules, StoredServers) {
  EXPECT_TRUE(is_valid_stored_server({"custom:1", "  Box ", "https://llm.example/v1"}));
  EXPECT_FALSE(is_valid_stored_server({"custom:1", "Box", "https://llm.example/v1/"}));  // not in normal form
  EXPECT_FALSE(is_valid_stored_server({"custom:0", "Box", "https://llm.example/v1"}));
  EXPECT_FALSE(is_valid_stored_server({"custom:1", "", "https://llm.example/v1"}));
}

}  // namespace
}  // namespace quorvel::providers
