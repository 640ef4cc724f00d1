#pragma once

// The account dialog (offscreen) over a client of the local test cloud service, with its widgets
// found by object name.

#include "cloud/CloudAccountDialog.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

namespace orvane::test {

class AccountDialog : public CloudServiceTest {
protected:
    void open(std::shared_ptr<CloudSessionStore> store = {})
    {
        dialog_.reset();
        client_ = makeClient(store ? std::move(store) : makeStore());
        dialog_ = std::make_unique<CloudAccountDialog>(*client_, prompter_);
        dialog_->showWarning = [this](QWidget*, const QString& title, const QString& text) {
            warnings_ << title + QLatin1Char('|') + text;
        };
        dialog_->open();
    }

    template <typename T>
    T* child(const char* name) const
    {
        return namedChild<T>(*dialog_, name);
    }
    QLineEdit* edit(const char* name) const { return child<QLineEdit>(name); }
    QString status() const { return child<QLabel>("cloudAccountStatus")->text(); }
    QTabWidget* tabs() const { return dialog_->findChild<QTabWidget*>(); }
    // The registration page's two fields without object names, in form order.
    QLineEdit* confirmField() const { return registrationEdits().value(3); }
    QLineEdit* invitationField() const { return registrationEdits().value(4); }
    QList<QLineEdit*> registrationEdits() const { return tabs()->widget(1)->findChildren<QLineEdit*>(); }

    // Waits until the running request has been answered.
    void settle() { ASSERT_TRUE(waitFor([this] { return !dialog_->isBusy(); })); }
    bool finished() const { return !dialog_->isVisible(); }

    void fillRegistration(const QString& account, const QString& email, const QString& password,
                          const QString& confirm, bool accept)
    {
        tabs()->setCurrentIndex(1);
        edit("cloudRegisterName")->setText(account);
        edit("cloudRegisterEmail")->setText(email);
        edit("cloudRegisterPassword")->setText(password);
        confirmField()->setText(confirm);
        child<QCheckBox>("cloudAcceptManagement")->setChecked(accept);
    }

    FakePrompter prompter_;
    std::unique_ptr<CloudClient> client_;
    std::unique_ptr<CloudAccountDialog> dialog_;
    QStringList warnings_;
};

} // namespace orvane::test
