#pragma once

// Alerts answered by script: every alert gets the next scripted answer (the
// last one repeats) and is recorded. Installed for its lifetime.

#include "Platform/AlertPresenter.h"

#include <QList>
#include <QStringList>
#include <functional>

struct ScriptedAlerts {
    explicit ScriptedAlerts(QList<int> answers = {0}) : answers(std::move(answers))
    {
        AlertPresenter::setResponder([this](const AlertPresenter::Alert& alert) {
            asked << alert;
            const int index = std::min<qsizetype>(asked.size() - 1, this->answers.size() - 1);
            const int answer = index < 0 ? AlertPresenter::dismissed : this->answers[index];
            if (onAlert)
                onAlert(alert);
            return answer;
        });
    }
    ~ScriptedAlerts() { AlertPresenter::setResponder({}); }

    QStringList titles() const
    {
        QStringList result;
        for (const AlertPresenter::Alert& alert : asked)
            result << alert.title;
        return result;
    }

    QList<int> answers;
    QList<AlertPresenter::Alert> asked;
    // Runs inside each alert, before it is answered.
    std::function<void(const AlertPresenter::Alert&)> onAlert;
};
