#pragma once

#include <QtGlobal>

// Whether a region capture runs, and which one: each start gets a new
// generation, so a step scheduled for one capture can tell, when it fires,
// that its capture has ended (and maybe another begun) in the meantime.
class CaptureSession {
public:
    bool isCapturing() const { return m_capturing; }
    quint64 generation() const { return m_generation; }

    // Starts a capture and answers its generation.
    quint64 begin();
    // Ends the running capture; false when none ran.
    bool end();
    // Whether the capture of `generation` is the one running now.
    bool isCurrent(quint64 generation) const { return m_capturing && generation == m_generation; }

private:
    bool m_capturing = false;
    quint64 m_generation = 0;
};
