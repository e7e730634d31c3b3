/*
 * Builds the program's descriptions of itself from build-time macros: version, author address, the
 * caption joining them, and a message-box title taken from an executable path.
 */
#include "app/app_info.h"

namespace vandelor::app {

QString AuthorEmail() {
  return QStringLiteral(VANDELOR_AUTHOR_EMAIL);
}

QString ProgramVersion() {
  return QStringLiteral(VANDELOR_VERSION);
}

QString WindowCaption() {
  return QStringLiteral("vandelor GUI ") + ProgramVersion() + QStringLiteral(" by ") +
         AuthorEmail();
}

// For example, "/opt/bin/TOOL.x.y" gives "TOOL.x.y", then "TOOL", then "Tool"; a path without '/'
// is used whole.
QString ApplicationTitle(const QString& executable_path) {
  QString name = executable_path.mid(executable_path.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  if (dot >= 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  return name.left(1) + name.mid(1).toLower();
}

}  // namespace vandelor::app
