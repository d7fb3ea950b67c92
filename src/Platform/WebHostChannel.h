#pragma once

#include <QObject>
#include <QString>
#include <functional>

// The one object a page sees over the web channel. It has a single method,
// so whatever a page sends down the channel can do no more than a post.
class WebHostChannel : public QObject {
    Q_OBJECT
public:
    using Receiver = std::function<void(const QString& name, const QString& bodyJson)>;
    explicit WebHostChannel(Receiver receiver, QObject* parent = nullptr);

public slots:
    void post(const QString& name, const QString& bodyJson);

private:
    Receiver m_receiver;
};
