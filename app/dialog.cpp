/*
 * Turns the shell's callback-style message dialog into something a coroutine can await. The
 * callback sends the clicked text through a oneshot channel, and the coroutine resumes with it.
 */
#include "app/dialog.hpp"

#include <memory>
#include <utility>

#include "base/async/channel.hpp"

namespace quorvel::app {

boost::asio::awaitable<std::string> ask_message_dialog(platform::shell::Shell& app,
                                                       platform::shell::MessageDialog dialog) {
  auto [answer, answered] = base::async::oneshot_channel<std::string>();
  // A callback dropped unanswered drops the sender too, which reads as no answer.
  auto sender = std::make_shared<base::async::OneshotSender<std::string>>(std::move(answer));
  app.message_dialog(std::move(dialog),
                     [sender](std::string clicked) { (void)sender->send(std::move(clicked)); });
  auto clicked = co_await answered.recv();
  // A receive without a value becomes kDialogClosed, so the caller is handed a string either way.
  co_return clicked ? std::move(*clicked) : std::string(platform::shell::kDialogClosed);
}

}  // namespace quorvel::app
