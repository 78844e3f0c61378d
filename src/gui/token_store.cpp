/*
 * Chooses at build time where remembered tokens live. With keyring support, each call starts one
 * asynchronous Qt Keychain job under a fixed service name and key, and the job's finished signal
 * calls the caller's callback. Without it, a class that keeps nothing answers every call at once
 * with a refusal or with nothing. Both tokens are stored together as one compact JSON object with
 * members "src" and "dest", so a read gets both or neither. system_token_store is the one place
 * that picks between the two classes.
 */
#include "gui/token_store.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#ifdef MIRAVA_WITH_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace mirava::gui {

namespace {

#ifdef MIRAVA_WITH_KEYCHAIN

const QString kService = QStringLiteral("mirava-duplicator");
const QString kKey = QStringLiteral("tokens");

// One keyring entry holds both tokens, so that they are stored and erased together.
class KeychainStore : public TokenStore {
 public:
  // Reads the entry only to learn whether the keyring answers. A missing entry still counts as
  // usable, because the keyring replied; any other error fails with its text in the message.
  void probe(std::function<void(bool, QString)> done) override {
    auto* job = new QKeychain::ReadPasswordJob(kService);
    // The job deletes itself after it finishes, so nothing owns the pointer. The callback is
    // copied into the lambda, so it outlives this call.
    job->setAutoDelete(true);
    job->setKey(kKey);
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* finished) {
      const auto error = finished->error();
      if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
        done(true, {});
        return;
      }
      done(false, QStringLiteral("No keyring of the system answers (%1), so the tokens cannot be "
                                 "kept safely.")
                      .arg(finished->errorString()));
    });
    job->start();
  }

  void load(std::function<void(std::optional<Tokens>)> done) override {
    auto* job = new QKeychain::ReadPasswordJob(kService);
    job->setAutoDelete(true);
    job->setKey(kKey);
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* finished) {
      // The cast holds because this handler is connected only to the ReadPasswordJob made above.
      auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
      if (read->error() != QKeychain::NoError) {
        done(std::nullopt);
        return;
      }
      // Text that is not a JSON object gives an empty object here, so both tokens come back as
      // empty strings rather than as nothing.
      const QJsonObject object = QJsonDocument::fromJson(read->textData().toUtf8()).object();
      done(Tokens{object.value(QStringLiteral("src")).toString(),
                  object.value(QStringLiteral("dest")).toString()});
    });
    job->start();
  }

  void save(const Tokens& tokens, std::function<void(QString)> done) override {
    auto* job = new QKeychain::WritePasswordJob(kService);
    job->setAutoDelete(true);
    job->setKey(kKey);
    const QJsonObject object{{QStringLiteral("src"), tokens.src},
                             {QStringLiteral("dest"), tokens.dest}};
    job->setTextData(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job* finished) {
      done(finished->error() == QKeychain::NoError ? QString() : finished->errorString());
    });
    job->start();
  }

  void erase(std::function<void()> done) override {
    auto* job = new QKeychain::DeletePasswordJob(kService);
    job->setAutoDelete(true);
    job->setKey(kKey);
    // `done` runs on every outcome; the job's error is not passed on.
    QObject::connect(job, &QKeychain::Job::finished, [done](QKeychain::Job*) { done(); });
    job->start();
  }
};

#else

class NoStore : public TokenStore {
 public:
  void probe(std::function<void(bool, QString)> done) override {
    done(false, QStringLiteral("This copy of the program was built without keyring support, so "
                               "the tokens cannot be kept safely."));
  }
  void load(std::function<void(std::optional<Tokens>)> done) override { done(std::nullopt); }
  void save(const Tokens&, std::function<void(QString)> done) override {
    done(QStringLiteral("no keyring"));
  }
  void erase(std::function<void()> done) override { done(); }
};

#endif

}  // namespace

std::shared_ptr<TokenStore> system_token_store() {
#ifdef MIRAVA_WITH_KEYCHAIN
  return std::make_shared<KeychainStore>();
#else
  return std::make_shared<NoStore>();
#endif
}

}  // namespace mirava::gui
