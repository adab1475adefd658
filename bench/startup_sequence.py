"""A desktop application's start-up sequence, timed: start the session (初始化), log in, check
the version, read the announcement and the download address. Once through Keltra, once
through the pure-Python client with requests.post per call.
"""

from __future__ import annotations

import time

import Keltra
import pure_python_client

ACCOUNT = ("bench-user", "Bench-pass-1")
APP_VERSION = "1.0.0"
LOGIN_TAG = "暂时没有动态标记"  # Keltra's default Tag


def register_account(url: str, mode: int) -> None:
    """Creates the account the sequences log in with (once per service)."""
    keltra_config(url, mode)
    result = Keltra.kt_register(*ACCOUNT)
    if result != (True, "注册成功"):
        raise RuntimeError(f"registering the benchmark account failed: {result!r}")


def keltra_config(url: str, mode: int) -> None:
    config = {"AppWeb": url, "CryptoType": mode}
    if mode == 3:
        config["CryptoKeyPublic"] = Keltra.PUBLIC
    result = Keltra.初始化(config)
    if result != (True, "ok"):
        raise RuntimeError(f"Keltra start-up failed: {result!r}")


def keltra_sequence(url: str, mode: int) -> None:
    Keltra.g_soft.version = APP_VERSION
    keltra_config(url, mode)
    ok, login = Keltra.kt_user_login(*ACCOUNT)
    _check("log-in", ok, login)
    ok, version = Keltra.取最新版本检测()
    _check("version check", ok, version)
    announcement = Keltra.公告()
    _check("announcement", not announcement.startswith("请求失败"), announcement)
    download = Keltra.最新下载地址()
    _check("download address", isinstance(download, dict) and "Url" in download.get("Data", {}),
           download)


def pure_python_sequence(url: str, mode: int) -> None:
    client = pure_python_client.Client()  # requests.post per call
    ok, message = client.init(url, mode, Keltra.PUBLIC)
    _check("start-up", ok, message)
    calls = {
        "log-in": {"Api": "UserLogin", "UserOrKa": ACCOUNT[0], "PassWord": ACCOUNT[1],
                   "Tab": LOGIN_TAG, "AppVer": APP_VERSION},
        "version check": {"Api": "GetAppVersion", "Version": APP_VERSION, "IsVersionAll": True},
        "announcement": {"Api": "GetAppGongGao"},
        "download address": {"Api": "GetAppUpDataJson"},
    }
    for step, members in calls.items():
        ok, reply = client.post(members)
        _check(step, ok, reply)


def _check(step: str, ok: bool, value: object) -> None:
    if not ok:
        raise RuntimeError(f"start-up sequence: {step} failed: {value!r}")


def best_wall_times(url: str, mode: int, runs: int) -> dict[str, float]:
    """Best wall seconds of each sequence over `runs` rounds that take each once."""
    best = {"Keltra": float("inf"), "pure Python, requests.post": float("inf")}
    sequences = {"Keltra": keltra_sequence, "pure Python, requests.post": pure_python_sequence}
    for _ in range(runs):
        for name, sequence in sequences.items():
            start = time.perf_counter()
            sequence(url, mode)
            best[name] = min(best[name], time.perf_counter() - start)
    return best
