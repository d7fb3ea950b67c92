/*
 * Passes each post from the page straight to the receiver given at construction.
 */
#include "WebHostChannel.h"

WebHostChannel::WebHostChannel(Receiver receiver, QObject* parent) : QObject(parent), m_receiver(std::move(receiver))
{
}

void WebHostChannel::post(const QString& name, const QString& bodyJson)
{
    if (m_receiver)
        m_receiver(name, bodyJson);
}
