// The small services: the program's path, preferences, the temporary folder, the environment,
// decoding in the locale's encoding, and the SHA-256 of a file.
#include <langinfo.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringDecoder>
#include <QThreadPool>
#include <cstdlib>

#include "engine/engine.h"
#include "services_loop.h"

namespace engine {
namespace {

// An INI file under the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config).
QSettings userPreferences() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, "quenmark", "quenmark");
}

QString key(const std::string& name) { return QString::fromStdString(name); }

}  // namespace

std::filesystem::path programPath() {
  std::error_code error;
  if (QCoreApplication::instance()) {
    std::filesystem::path path(QCoreApplication::applicationFilePath().toStdString());
    auto resolved = std::filesystem::canonical(path, error);
    if (!error) return resolved;
  }
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : resolved;
}

std::optional<std::string> preference(const std::string& name) {
  QVariant value = userPreferences().value(key(name));
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

void setPreference(const std::string& name, const std::string& value) {
  auto settings = userPreferences();
  settings.setValue(key(name), QString::fromStdString(value));
  settings.sync();
}

void removePreference(const std::string& name) {
  auto settings = userPreferences();
  settings.remove(key(name));
  settings.sync();
}

std::filesystem::path tempDirectory() { return QDir::tempPath().toStdString(); }

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string decodeAnsi(std::string_view bytes) {
  // The locale's character set; the C locale's ASCII is taken as UTF-8, as Qt does for names.
  const char* codeset = nl_langinfo(CODESET);
  std::string_view name = codeset ? codeset : "";
  // Stateless: each call is a whole text, so bytes of a character cut short at its end show
  // as a replacement character instead of waiting for a next call that never comes.
  constexpr auto kWhole = QStringConverter::Flag::Stateless;
  QStringDecoder decoder(QStringDecoder::System, kWhole);
  if (!name.empty() && name != "ANSI_X3.4-1968" && name != "UTF-8") {
    QStringDecoder named(codeset, kWhole);
    if (named.isValid()) decoder = std::move(named);
  }
  QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  return text.toStdString();
}

void sha256File(const std::filesystem::path& file,
                std::function<void(std::expected<std::string, std::string>)> done) {
  QThreadPool::globalInstance()->start([file, done = std::move(done)]() mutable {
    std::expected<std::string, std::string> result;
    QFile input(QString::fromStdString(file.string()));
    if (!input.open(QIODevice::ReadOnly)) {
      result = std::unexpected(file.string() + ": " + input.errorString().toStdString());
    } else {
      QCryptographicHash hash(QCryptographicHash::Sha256);
      QByteArray chunk(1 << 20, Qt::Uninitialized);
      qint64 count = 0;
      while ((count = input.read(chunk.data(), chunk.size())) > 0)
        hash.addData(QByteArrayView(chunk.constData(), count));
      if (count < 0)
        result = std::unexpected(file.string() + ": " + input.errorString().toStdString());
      else
        result = hash.result().toHex().toStdString();
    }
    qt::postToUi([done = std::move(done), result = std::move(result)]() mutable {
      if (done) done(std::move(result));
    });
  });
}

std::string_view platformName() { return "linux"; }

}  // namespace engine
