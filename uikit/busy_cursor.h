// The busy (wait) cursor over long work of the GUI thread.
//
// The nesting count is the process-wide GetBusyCursorCount (base/sync.h). Raising it from 0 puts
// Qt's wait cursor over the whole application (an override cursor); lowering it to 0 takes that
// cursor away again, so the widgets' own cursors (the arrow) return. Nested sections therefore keep
// the wait cursor until the outermost one ends. GUI thread only; needs a QGuiApplication.
#pragma once

// Raises the count; from 0 the wait cursor is shown.
void BeginBusyCursor();

// Lowers the count; at 0 the arrow returns. A call while the count is 0 does nothing.
void EndBusyCursor();

// A busy section for the extent of a scope: BeginBusyCursor at construction, EndBusyCursor at
// destruction.
class CBusyCursor {
public:
    CBusyCursor() { BeginBusyCursor(); }
    ~CBusyCursor() { EndBusyCursor(); }
    CBusyCursor(const CBusyCursor&) = delete;
    CBusyCursor& operator=(const CBusyCursor&) = delete;
};
