# The maker's own constants. Defaults sit under the reserved quorvel.example domain; a
# distribution build sets its own values on the cmake command line.
set(QV_APP_IDENTIFIER "example.quorvel.desktop" CACHE STRING "Reverse-domain application identifier")
set(QV_APP_NAME "Quorvel" CACHE STRING "Product name shown to the person")
set(QV_CHAT_HOST "chat.quorvel.example" CACHE STRING "Production chat host")
set(QV_IDENTITY_HOST "id.quorvel.example" CACHE STRING "Identity (sign-in) host")
set(QV_DOWNLOADS_HOST "downloads.quorvel.example" CACHE STRING "Downloads and update-feed host")
set(QV_MAKER_SITE "https://quorvel.example" CACHE STRING "The maker's site (an https origin), sent as the referrer to OpenRouter")
set(QV_MAKER_DOMAINS "quorvel.example;quorvelchat.example;quorvel-dev.example" CACHE STRING "The maker's two public domains and its development domain, separated by ';'")
# The base64 text of the whole minisign public key file (152 characters). The default key's secret
# half is kept nowhere, so a build with it accepts no update until a distribution sets its own.
set(QV_UPDATER_PUBKEY_DEFAULT
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzY0QTE5QTYyODQ4NDZBRgpSV1N2Umtnb3BobEtkckx3aU5hdGlDbUs2RCtRNVJVd3FHNmRiR1c3dU5zKzk3QTVzZ0ZlUTdZZQo=")
set(QV_UPDATER_PUBKEY "${QV_UPDATER_PUBKEY_DEFAULT}" CACHE STRING "minisign public key of the update feed (base64 of the key file)")
if(QV_UPDATER_PUBKEY STREQUAL "")
  set(QV_UPDATER_PUBKEY "${QV_UPDATER_PUBKEY_DEFAULT}" CACHE STRING "minisign public key of the update feed (base64 of the key file)" FORCE)
endif()
set(QV_SANDBOX_TOOL_PATH "${CMAKE_BINARY_DIR}/platform/sandbox/quorvel-sandbox-exec"
    CACHE FILEPATH "Path of the sandbox tool the application runs children under")

# The domain list becomes a C++ initializer of string_view literals.
set(QV_MAKER_DOMAINS_INIT "")
foreach(domain IN LISTS QV_MAKER_DOMAINS)
  string(APPEND QV_MAKER_DOMAINS_INIT "\"${domain}\", ")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/base/build_settings.hpp @ONLY)
