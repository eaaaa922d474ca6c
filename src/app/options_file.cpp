#include "app/options_file.h"

#include "base/settings_rules.h"
#include "platform/file.h"

#include <QSettings>
#include <QString>

namespace pellix {

namespace {
QString KeyPath(const std::string& key) {
    return QString::fromLatin1(OptionsSection) + QLatin1Char('/') + QString::fromStdString(key);
}
// QSettings writes a new file beside the old one and gives it the old one's
// mode: an existing owner-only file keeps every version owner-only.
void PrepareForWriting(const std::string& name) { MakeOwnerOnlyFile(name); }
} // namespace

TOptionsFile::TOptionsFile(std::string fileName) : Name(std::move(fileName)) {}

std::optional<int> TOptionsFile::ReadInt(const std::string& key) const {
    QSettings ini(QString::fromStdString(Name), QSettings::IniFormat);
    const QVariant v = ini.value(KeyPath(key));
    if (!v.isValid())
        return std::nullopt;
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

std::optional<std::string> TOptionsFile::ReadString(const std::string& key) const {
    QSettings ini(QString::fromStdString(Name), QSettings::IniFormat);
    const QVariant v = ini.value(KeyPath(key));
    if (!v.isValid())
        return std::nullopt;
    // An unquoted value with commas is read as a list: its text is the items
    // joined by commas again.
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(',')).toStdString();
    return v.toString().toStdString();
}

bool TOptionsFile::WriteInt(const std::string& key, int value) {
    PrepareForWriting(Name);
    QSettings ini(QString::fromStdString(Name), QSettings::IniFormat);
    ini.setValue(KeyPath(key), value);
    ini.sync();
    return ini.status() == QSettings::NoError;
}

bool TOptionsFile::WriteString(const std::string& key, const std::string& value) {
    PrepareForWriting(Name);
    QSettings ini(QString::fromStdString(Name), QSettings::IniFormat);
    ini.setValue(KeyPath(key), QString::fromStdString(value));
    ini.sync();
    return ini.status() == QSettings::NoError;
}

bool TOptionsFile::Remove(const std::string& key) {
    PrepareForWriting(Name);
    QSettings ini(QString::fromStdString(Name), QSettings::IniFormat);
    ini.remove(KeyPath(key));
    ini.sync();
    return ini.status() == QSettings::NoError;
}

std::string EffectivePortName(const TOptionsFile& options, const std::string& recordPort) {
    const auto longName = options.ReadString(ComPortKey);
    return longName && !longName->empty() ? *longName : recordPort;
}

bool StorePortName(TOptionsFile& options, std::string& recordPort, const std::string& name) {
    recordPort = name.substr(0, 6);
    if (name.size() > 6)
        return options.WriteString(ComPortKey, name);
    return !options.ReadString(ComPortKey) || options.Remove(ComPortKey);
}

} // namespace pellix
