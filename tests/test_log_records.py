"""The ERROR records of failed attempts are the module's own as loguru sees them: named
"Keltra", function "__kt_post", so a host silences, re-enables and filters them as it does any
library's, while the record still goes through the `logger` global's error() once per attempt.
Real HTTP: each call posts to a loopback port where nothing listens."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest
from loguru import logger

from stub_server import ErrorLog, point_at, unused_port


@pytest.fixture
def failing(kt) -> Any:
    """The module pointed at a loopback port with nothing behind it: three failed attempts."""
    point_at(kt.g_softPara, f"http://127.0.0.1:{unused_port()}/Api")
    return kt


@pytest.fixture
def records() -> Iterator[list[dict]]:
    """Every ERROR record loguru emits while the test runs."""
    kept: list[dict] = []
    sink = logger.add(lambda message: kept.append(message.record), level="ERROR")
    yield kept
    logger.remove(sink)


def test_records_name_the_module_not_the_caller(failing, records):
    ok, text = failing.kt_heart_beat()
    assert ok is False
    assert [(r["name"], r["function"], r["module"]) for r in records] == [
        ("Keltra", "__kt_post", "Keltra")] * 3
    assert all(r["message"].startswith("Traceback (most recent call last):") for r in records)
    assert records[-1]["message"].rstrip().endswith(text.removeprefix("请求失败，状态码："))


@pytest.mark.parametrize("silenced, expected", [
    ("Keltra", 0), ("__main__", 3), (__name__, 3), ("", 0),
], ids=["the-module", "main", "the-caller", "everything"])
def test_disable_silences_by_the_module_name(failing, records, silenced, expected):
    logger.disable(silenced)
    try:
        failing.kt_heart_beat()
    finally:
        logger.enable(silenced)
    assert len(records) == expected
    failing.kt_heart_beat()
    assert len(records) == expected + 3  # enabled again


def test_a_filter_on_the_record_name(failing):
    kept: list[str] = []
    sink = logger.add(lambda message: kept.append(message.record["name"]), level="ERROR",
                      filter=lambda record: record["name"] == "Keltra")
    try:
        logger.error("the host's own record")
        failing.kt_heart_beat()
    finally:
        logger.remove(sink)
    assert kept == ["Keltra"] * 3


def test_a_rebound_logger_gets_one_error_call_per_attempt(failing, records):
    rebound = ErrorLog()
    failing.logger = rebound
    ok, _ = failing.kt_heart_beat()
    assert ok is False and len(rebound.records) == 3 and records == []
    assert all(text.startswith("Traceback (most recent call last):") for text in rebound.records)
