/*
 * Assembles a plain-text bug report for an escaped exception. DescribeError rethrows the exception
 * to recover its demangled type, its message and the stack recorded when it was thrown.
 * BuildBugReport then writes aligned fields about the program, process, Qt and operating system.
 * After these come the symbolized throw stack and each executable mapping listed in
 * /proc/self/maps. Each system lookup falls back to the text "unknown" rather than failing.
 */
#include "app/bug_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cxxabi.h>
#include <QDateTime>
#include <QFile>
#include <QTextStream>
#include <QtGlobal>
#include <typeinfo>

#include "app/app_info.h"
#include "app/exception_trace.h"

namespace vandelor::app {
namespace {

QString OperatingSystem() {
  // Every PRETTY_NAME line is read, so the last one wins; uname's fields follow after a comma, and
  // "unknown" is returned only when both give nothing.
  QString result;
  QFile os_release(QStringLiteral("/etc/os-release"));
  if (os_release.open(QIODevice::ReadOnly | QIODevice::Text)) {
    const QStringList lines = QString::fromUtf8(os_release.readAll()).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
      const QString line = raw.trimmed();
      if (!line.startsWith(QLatin1String("PRETTY_NAME="))) continue;
      // 12 is the length of "PRETTY_NAME=", so only the value after the equals sign is kept.
      result = line.mid(12);
      if (result.size() >= 2 && result.startsWith(QLatin1Char('"')) &&
          result.endsWith(QLatin1Char('"'))) {
        result = result.mid(1, result.size() - 2);
      }
    }
  }
  utsname system{};
  if (::uname(&system) == 0) {
    if (!result.isEmpty()) result += QStringLiteral(", ");
    result += QString::fromLocal8Bit(system.sysname) + QLatin1Char(' ') +
              QString::fromLocal8Bit(system.release) + QLatin1Char(' ') +
              QString::fromLocal8Bit(system.version) + QLatin1Char(' ') +
              QString::fromLocal8Bit(system.machine);
  }
  return result.isEmpty() ? QStringLiteral("unknown") : result;
}

// The mappings that hold code: the executable and every library loaded into it.
QString LoadedModules() {
  QString result;
  QFile maps(QStringLiteral("/proc/self/maps"));
  // A /proc file reports no size, so it is read whole rather than line by line.
  if (!maps.open(QIODevice::ReadOnly | QIODevice::Text)) return QStringLiteral("  unknown\n");
  const QStringList lines = QString::fromLocal8Bit(maps.readAll()).split(QLatin1Char('\n'));
  for (const QString& line : lines) {
    // start-end perms offset device inode path
    const QStringList parts = line.simplified().split(QLatin1Char(' '));
    // Only mappings whose permissions include x are listed.
    if (parts.size() < 6 || !parts[1].contains(QLatin1Char('x'))) continue;
    // A path may contain spaces, so every part from the sixth on is joined back; anonymous
    // mappings and names like [stack] have no leading slash and are skipped.
    const QString path = parts.mid(5).join(QLatin1Char(' '));
    if (!path.startsWith(QLatin1Char('/'))) continue;
    result += QStringLiteral("  ") + parts[0] + QLatin1Char(' ') + path + QLatin1Char('\n');
  }
  return result;
}

// For example, 255 gives "0xff": lower-case digits with no padding.
QString Hex(quintptr value) {
  return QStringLiteral("0x") + QString::number(static_cast<qulonglong>(value), 16);
}

}  // namespace

ErrorDescription DescribeError(std::exception_ptr error) {
  ErrorDescription result;
  if (!error) return result;
  try {
    // Rethrowing is how the exception behind an exception_ptr is reached; catching std::exception
    // yields what() and the object address that ThrowSiteStack is given.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    result.type = QString::fromStdString(Demangle(typeid(e).name()));
    result.message = QString::fromUtf8(e.what());
    result.throw_stack = ThrowSiteStack(&e);
  } catch (...) {
    // This is only meaningful inside a catch handler; it names the type of exceptions not derived
    // from std::exception, which carry no message.
    const std::type_info* type = abi::__cxa_current_exception_type();
    result.type = type != nullptr ? QString::fromStdString(Demangle(type->name()))
                                  : QStringLiteral("unknown");
    result.throw_stack = ThrowSiteStack(nullptr);
  }
  return result;
}

QString BuildBugReport(const ErrorDescription& error) {
  QString report;
  QTextStream out(&report);
  auto field = [&out](const char* name, const QString& value) {
    // Names are left-aligned in 17 columns, the length of "exception message", the longest name,
    // so every colon lines up.
    out << qSetFieldWidth(17) << Qt::left << QString::fromLatin1(name) << qSetFieldWidth(0) << ": "
        << value << '\n';
  };
  field("date/time",
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")));
  field("program", QStringLiteral("vandelor GUI ") + ProgramVersion());
  field("executable", QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
  field("process id", QString::number(::getpid()));
  field("Qt version", QString::fromLatin1(qVersion()) + QStringLiteral(" (built with ") +
                          QStringLiteral(QT_VERSION_STR) + QLatin1Char(')'));
  field("operating system", OperatingSystem());
  field("exception class", error.type);
  field("exception message", error.message);
  out << '\n' << "where it was thrown (innermost first):\n";
  const std::vector<StackFrame> frames = Symbolize(error.throw_stack);
  if (frames.empty()) out << "  unknown\n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const StackFrame& frame = frames[i];
    // Frame numbers are padded to two columns, so "#3" and "#12" start their addresses in the same
    // column.
    out << '#' << qSetFieldWidth(2) << Qt::left << i << qSetFieldWidth(0) << ' '
        << Hex(reinterpret_cast<quintptr>(frame.address)) << ' ';
    if (!frame.module.empty()) {
      // Only the module's file name is shown, followed by the frame's offset into it.
      out << QString::fromStdString(frame.module).section(QLatin1Char('/'), -1) << '+'
          << Hex(frame.offset) << ' ';
    }
    out << (frame.function.empty() ? QStringLiteral("?") : QString::fromStdString(frame.function));
    if (!frame.location.empty()) out << "  " << QString::fromStdString(frame.location);
    out << '\n';
  }
  out << '\n' << "loaded modules:\n" << LoadedModules();
  // The stream buffers its output; flushing moves it into report before it is returned.
  out.flush();
  return report;
}

}  // namespace vandelor::app
