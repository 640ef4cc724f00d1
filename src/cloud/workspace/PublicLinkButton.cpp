/*
 * Supplies the wording for copying a work's public address and switches a control on or off by
 * whether the link is empty.
 */
#include "cloud/workspace/PublicLinkButton.h"

#include "cloud/CloudText.h"
#include "model/ToolTipText.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QWidget>

namespace orvane {

QString publicLinkCaption()
{
    return translateCloudTextUtf8("复制公开链接");
}

QString publicLinkCopiedText()
{
    return translateCloudTextUtf8("公开链接已复制。");
}

QString publicLinkUnavailableText()
{
    return translateCloudTextUtf8("作品未公开浏览，无法复制公开链接。");
}

void offerPublicLink(QWidget* control, const QString& link)
{
    control->setEnabled(!link.isEmpty());
    // With a link the tip is set to empty text, which clears a reason left by an earlier call.
    control->setToolTip(link.isEmpty() ? plainToolTip(publicLinkUnavailableText()) : QString());
}

QString copyPublicLink(const QString& link)
{
    QGuiApplication::clipboard()->setText(link);
    return publicLinkCopiedText();
}

} // namespace orvane
