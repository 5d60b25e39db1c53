/*
 * Wraps plain messages and a system error code in further context and checks that the chain reads
 * from the newest message down to the oldest cause.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"

using pelk_desktop::Error;

namespace {

TEST(Error, ChainWithoutCausesIsTheMessage) {
    const Error error("连接失败");
    EXPECT_EQ(error.message(), "连接失败");
    EXPECT_TRUE(error.causes().empty());
    EXPECT_EQ(error.chain(), "连接失败");
}

TEST(Error, ContextPutsTheNewMessageOutermost) {
    const Error cause = Error::from(std::error_code(EACCES, std::generic_category()));
    // The arguments are formatted into the new message, and the cause's own message moves one
    // place down, into causes().
    const Error written = cause.context("写入 {}", "/x");
    EXPECT_EQ(written.message(), "写入 /x");
    EXPECT_EQ(written.chain(), "写入 /x: Permission denied");

    const Error saved = written.context("保存设置");
    EXPECT_EQ(saved.message(), "保存设置");
    EXPECT_EQ(saved.causes(), (std::vector<std::string>{"写入 /x", "Permission denied"}));
    EXPECT_EQ(saved.chain(), "保存设置: 写入 /x: Permission denied");

    // Wrapping leaves the inner error as it was.
    EXPECT_EQ(written.chain(), "写入 /x: Permission denied");
}

}  // namespace
