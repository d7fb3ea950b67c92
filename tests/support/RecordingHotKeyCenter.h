/*
 * Installs itself as the hot key center while it lives and keeps registrations in a map keyed by
 * ref. A press looks a registration up by id and calls the stored handler directly, so its effects
 * are visible when press() returns.
 */
#pragma once

// Hot keys kept in memory: tests read what is registered, refuse chosen
// combinations and press registered ones.

#include "Platform/HotKeyCenter.h"

#include <QList>
#include <QMap>

class RecordingHotKeyCenter final : public HotKeyCenter {
public:
    struct Registration {
        quint16 keyCode = 0;
        quint32 modifiers = 0;
        quint32 signature = 0;
        quint32 id = 0;
    };

    RecordingHotKeyCenter() { HotKeyCenter::install(this); }
    ~RecordingHotKeyCenter() override { HotKeyCenter::install(nullptr); }

    int installHandler(Handler handler, Ref* ref) override
    {
        // Counted before the status check, so failed installs count too; those leave the handler
        // and `*ref` unchanged.
        ++handlerInstalls;
        if (handlerStatus != noErr)
            return handlerStatus;
        m_handler = std::move(handler);
        *ref = ++m_nextRef;
        return noErr;
    }
    // The ref is ignored: there is one handler slot, and a later install replaces its content.
    void removeHandler(Ref) override { m_handler = nullptr; }
    int registerHotKey(quint16 keyCode, quint32 modifiers, quint32 signature, quint32 id, Ref* ref) override
    {
        for (const auto& refused : refusedKeys)
            if (refused.first == keyCode && refused.second == modifiers)
                return eventHotKeyExistsErr;
        *ref = ++m_nextRef;
        registrations.insert(*ref, {keyCode, modifiers, signature, id});
        return noErr;
    }
    void unregisterHotKey(Ref ref) override { registrations.remove(ref); }

    // The registration with that id, if any.
    std::optional<Registration> registered(quint32 id) const
    {
        // The map iterates in ref order, so of several registrations sharing an id the earliest is
        // returned.
        for (const Registration& r : registrations)
            if (r.id == id)
                return r;
        return std::nullopt;
    }
    // Delivers a press of the registration with that id to the handler.
    bool press(quint32 id)
    {
        // This is a copy, so the handler may unregister the key during its own press.
        const auto r = registered(id);
        if (!r || !m_handler)
            return false;
        m_handler(r->signature, r->id);
        return true;
    }

    QMap<Ref, Registration> registrations;
    QList<QPair<quint16, quint32>> refusedKeys;
    int handlerStatus = noErr;
    int handlerInstalls = 0;

private:
    Handler m_handler;
    // Shared by handlers and hot keys: a handler installed first gets 1, the next key 2.
    Ref m_nextRef = 0;
};
