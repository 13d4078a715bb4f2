"""What a request's failure becomes for Scrapy: exceptions that are also
the Scrapy and Twisted classes Scrapy's middlewares know, so that
RetryMiddleware retries what a second try may mend and nothing else."""
from __future__ import annotations

from scrapy.exceptions import DownloadFailedError, DownloadTimeoutError
from twisted.internet.error import ConnectError
from twisted.internet.error import TimeoutError as TwistedTimeoutError

from ..errors import DeadResult, Refused, ServerGone, Timeout

# Dead-result reasons a second try cannot mend: the request fails without retry.
NOT_RETRIED = frozenset({"too-large", "scheme", "bad-option"})


class DownloadTimeout(DownloadTimeoutError, TwistedTimeoutError):
    """No answer within the request's download_timeout. Both Scrapy's
    DownloadTimeoutError and Twisted's TimeoutError: RetryMiddleware retries it."""

    def __init__(self, message: str) -> None:
        Exception.__init__(self, message)
        self.osError = None

    def __str__(self) -> str:
        return str(self.args[0])


class DownloadFailed(DownloadFailedError, ConnectError):
    """The server refused the request for a reason a retry may mend (`reason`
    is the dead result's reason word), or the server went away ("gone").
    Both Scrapy's DownloadFailedError and Twisted's ConnectError:
    RetryMiddleware retries it as a connection error."""

    def __init__(self, url: str, reason: str, message: str) -> None:
        Exception.__init__(self, message)
        self.osError = None
        self.url = url
        self.reason = reason

    def __str__(self) -> str:
        return str(self.args[0])


class DownloadRejected(Exception):
    """The server refused the request for a reason a retry cannot mend
    (too-large, scheme, bad-option): not retried."""

    def __init__(self, url: str, reason: str, message: str) -> None:
        super().__init__(message)
        self.url = url
        self.reason = reason


# Scrapy names exceptions by module and class (its stats, the log): the
# names users configure and count stay those of the package.
for _error in (DownloadTimeout, DownloadFailed, DownloadRejected):
    _error.__module__ = "tarv.scrapy"


def timed_out(url: str, timeout: float) -> DownloadTimeout:
    return DownloadTimeout("Getting %s took longer than %s seconds." % (url, timeout))


def failure_for(error: BaseException, url: str, timeout: float) -> BaseException:
    """The exception Scrapy gets for what a request raised on its thread."""
    if isinstance(error, DeadResult):
        reason = error.reason or "engine"
        if reason == "timeout":
            return DownloadTimeout("Getting %s took longer than %s seconds (the engine's time-out)." % (url, timeout))
        if reason in NOT_RETRIED:
            return DownloadRejected(url, reason, "browser-server refused %s: %s" % (url, reason))
        return DownloadFailed(url, reason, "browser-server refused %s: %s" % (url, reason))
    if isinstance(error, ServerGone):
        return DownloadFailed(url, "gone", "browser-server went away while getting %s: %s" % (url, error))
    if isinstance(error, Timeout):
        return timed_out(url, timeout)
    if isinstance(error, Refused):
        return DownloadFailed(url, "push", "the request for %s could not be handed to browser-server: %s"
                              % (url, error))
    return error
