"""A small host application: one whole session against the service named in
Keltra's example configuration, each step's result printed.

Exits with status 1 if a step that should succeed did not.
"""

import sys

import Keltra

USER = "demo_user"
PASSWORD = "demo-Passw0rd"
NEW_PASSWORD = "demo-Passw0rd-2"


def main() -> int:
    failures = []

    def step(title, result, succeeded):
        print(f"{'ok ' if succeeded else 'FAIL'} {title:<28} {result!r}")
        if not succeeded:
            failures.append(title)

    Keltra.g_soft.version = "1.0.0"

    result = Keltra.初始化(Keltra.app_config)
    step("初始化 (session start)", result, result == (True, "ok"))

    flag, message = Keltra.kt_register(USER, PASSWORD)
    step("kt_register", (flag, message), flag)

    flag, reply = Keltra.kt_user_login(USER, PASSWORD)
    step("kt_user_login", (flag, reply.get("Msg") if flag else reply), flag)

    flag, state = Keltra.kt_heart_beat()
    step("kt_heart_beat", (flag, state), flag)

    logged_in = Keltra.kt_login_state()
    step("kt_login_state", logged_in, logged_in is True)

    announcement = Keltra.公告()
    step("公告 (announcement)", announcement, isinstance(announcement, str) and announcement != "")

    flag, version = Keltra.取最新版本检测()
    step("取最新版本检测 (version)", (flag, version.get("Data") if flag else version), flag)

    download = Keltra.最新下载地址()
    step("最新下载地址 (download)", download.get("Data") if isinstance(download, dict) else download,
         isinstance(download, dict))

    flag, reply = Keltra.用户修改密码(USER, PASSWORD, NEW_PASSWORD)
    step("用户修改密码 (password)", (flag, reply.get("Msg") if flag else reply), flag)

    flag, message = Keltra.用户退出登录()
    step("用户退出登录 (log out)", (flag, message), flag)

    logged_in = Keltra.kt_login_state()
    step("kt_login_state after log out", logged_in, logged_in is False)

    if failures:
        print(f"{len(failures)} step(s) failed: {', '.join(failures)}")
        return 1
    print("all steps succeeded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
