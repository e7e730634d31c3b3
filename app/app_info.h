// What the program says about itself: its title, caption and the author's address.
#pragma once

#include <QString>

namespace vandelor::app {

// The address in the window caption and the recipient of bug reports.
QString AuthorEmail();

// "0.5"
QString ProgramVersion();

// "vandelor GUI 0.5 by " and the author's address.
QString WindowCaption();

// The title of the program's message boxes: the executable's file name (any directories in
// `executable_path` dropped) up to its first full stop, every character after the first in
// lower case.
QString ApplicationTitle(const QString& executable_path);

}  // namespace vandelor::app
