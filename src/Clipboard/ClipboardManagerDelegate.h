#pragma once

// Told when the clipboard history changed; the receiver re-reads the history
// snapshot and redraws. Called on the main thread.
class ClipboardManagerDelegate {
public:
    virtual ~ClipboardManagerDelegate() = default;
    virtual void clipboardManagerDidUpdate(int index) = 0;
};
