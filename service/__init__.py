"""Development back-end of Keltra: the demo, the tests and the benchmarks talk to it."""

from .process import service_process
from .server import RunningService, start_service
from .settings import Settings, load_settings

__all__ = ["RunningService", "Settings", "load_settings", "service_process", "start_service"]
