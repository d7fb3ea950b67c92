/*
 * Delays saving with one single-shot timer and one pending item; the timeout, a change of item and
 * outside callers all save through flush.
 */
#include "ClipboardView/PreviewAutoSave.h"

PreviewAutoSave::PreviewAutoSave(QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &PreviewAutoSave::flush);
}

void PreviewAutoSave::schedule(const ClipboardItemPtr& item)
{
    if (!item)
        return;
    if (m_pending && m_pending->id != item->id)
        flush();
    m_timer.stop();
    m_pending = item;
    m_timer.start(intervalMs);
}

void PreviewAutoSave::flush()
{
    m_timer.stop();
    // Taken out before the callback runs, so a save scheduled from inside `save` is not wiped
    // afterwards.
    const ClipboardItemPtr item = std::move(m_pending);
    m_pending.reset();
    if (item && save)
        save(item);
}

void PreviewAutoSave::cancel()
{
    m_timer.stop();
    m_pending.reset();
}

void PreviewAutoSave::rebind(const ClipboardItemPtr& item)
{
    if (m_pending && item && m_pending->id == item->id)
        m_pending = item;
}
