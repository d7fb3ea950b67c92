/*
 * Sets the capturing flag and advances the generation; ending leaves the generation unchanged.
 */
#include "CaptureSession.h"

quint64 CaptureSession::begin()
{
    m_capturing = true;
    return ++m_generation;
}

bool CaptureSession::end()
{
    const bool wasCapturing = m_capturing;
    m_capturing = false;
    return wasCapturing;
}
