#include "platform/file_types.h"

#include <QMimeDatabase>
#include <QString>

#include <algorithm>

namespace {

bool is_a(const QMimeType& type, const std::vector<std::string>& kinds) {
    return std::any_of(kinds.begin(), kinds.end(),
                       [&](const std::string& k) { return type.inherits(QString::fromStdString(k)); });
}

}  // namespace

bool file_type_is_a(const std::string& path, const std::vector<std::string>& kinds) {
    const QMimeDatabase db;
    const QString file = QString::fromStdString(path);
    // A single matching name wins over the content in the default lookup, so both are asked.
    return is_a(db.mimeTypeForFile(file), kinds) || is_a(db.mimeTypeForFile(file, QMimeDatabase::MatchContent), kinds);
}
