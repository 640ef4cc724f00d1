#include "cloud/CloudText.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct EnglishUi {
    EnglishUi() { setEnglishUi(true); }
    ~EnglishUi() { setEnglishUi(false); }
};

TEST(CloudText, ChineseInterfaceLeavesTextsAlone)
{
    setEnglishUi(false);
    EXPECT_EQ(translateCloudText("上传超时。"), "上传超时。");
}

TEST(CloudText, ExactRowsPatternsAndLines)
{
    const EnglishUi english;
    struct Case {
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {"上传超时。", "Upload timed out."},
        {"单文件体积必须介于 1 字节和 128 MiB（134217728 字节），当前文件为 0 字节。",
         "File size must be between 1 byte and 128 MiB (134217728 bytes). This file is 0 bytes."},
        {"确认删除工程？", "Confirm 删除工程?"},
        {"确认第一行\n第二行？", "Confirm 第一行\n第二行?"},
        {"上传超时。\n保存完成", "Upload timed out.\nSaved"},
        {"上传超时。\n未知的文字", "Upload timed out.\n未知的文字"},
        {"未知的文字", "未知的文字"},
        {"", ""},
        {"\n\n", "\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translateCloudText(c.text), c.expected) << c.text.toStdString();
    EXPECT_EQ(translateCloudTextUtf8("保存完成"), "Saved");
}

} // namespace
} // namespace orvane
