// The page commands of the local browser: its start after the person's consent, and stop,
// take over and hand back.
#pragma once

#include "app/commands/dispatch.hpp"

namespace quorvel::app {

// The consent dialog's texts.
inline constexpr std::string_view kConsentTitle = "Локальный браузер";
inline constexpr std::string_view kConsentMessage =
    "Запустится отдельное окно Chrome с новым профилем: без Ваших закладок, паролей и входов на сайты. Пока "
    "окно открыто, ассистент сможет открывать в нём страницы, нажимать и вводить текст. Вы можете "
    "перехватить "
    "управление или остановить браузер в любой момент.";
inline constexpr std::string_view kConsentStart = "Запустить";
inline constexpr std::string_view kConsentCancel = "Отмена";

// Fills the bodies of `local_browser_start` and `local_browser_control`.
void add_local_browser_commands(commands::CommandBodies& bodies);

}  // namespace quorvel::app
