#include "app/pelk_app.h"
#include "app/shell.h"
#include "app/task.h"
#include "core/api.h"
#include "core/log.h"
#include "ui/mod.h"

namespace pelk_desktop::app {

void PelkApp::test_connection(std::filesystem::path root) {
    if (busy_root || !session) return;
    busy_root = std::move(root);
    notify();
    spawn(this, [key = session->api_key, base = settings.base()] { return api::me(base, key); },
          [](PelkApp& app, Result<api::Me> me) {
              app.busy_root.reset();
              if (me) {
                  app.balance = me->balance;
                  push_toast(app.window(), {Toast::Kind::Success, QString(),
                                            QStringLiteral("连接正常，当前 %1 积分").arg(me->balance)});
              } else {
                  log::get(log::Target::App).warn("测试连接失败: {}", me.error().chain());
                  push_toast(app.window(), {Toast::Kind::Error, QString(), ui::qstring(me.error().message())});
              }
              app.notify();
          });
}

}  // namespace pelk_desktop::app
