#pragma once
// Where the window keeps the tokens when the user asks it to remember them: the system's keyring,
// never a settings file. Kept behind an interface so that a machine without a keyring, and a test
// with a keyring of its own, take the same path through the window.

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace mirava::gui {

struct Tokens {
  QString src;
  QString dest;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Each call answers through its callback on the window's thread, perhaps before it returns.
  // Whether a keyring answers; when not, why, in words for a tooltip.
  virtual void probe(std::function<void(bool usable, QString why_not)> done) = 0;
  // Nothing when none are stored or the keyring cannot give them.
  virtual void load(std::function<void(std::optional<Tokens>)> done) = 0;
  // `done` gets the reason when they could not be stored; empty when they were.
  virtual void save(const Tokens& tokens, std::function<void(QString failure)> done) = 0;
  virtual void erase(std::function<void()> done) = 0;
};

// The system's keyring through Qt Keychain, or, in a build without it, a store that says why it
// cannot keep anything.
std::shared_ptr<TokenStore> system_token_store();

}  // namespace mirava::gui
