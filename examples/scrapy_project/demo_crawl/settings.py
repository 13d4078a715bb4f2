"""Settings of the example project: every http(s) request goes through
browser-server, fetched unless the request asks for the render engine."""
BOT_NAME = "demo_crawl"
SPIDER_MODULES = ["demo_crawl.spiders"]

DOWNLOAD_HANDLERS = {"http": "tarv.scrapy.DownloadHandler", "https": "tarv.scrapy.DownloadHandler"}
TARV_ENGINE = "fetch"                                   # requests that name no engine
TARV_SERVERS = {}                                       # engine -> pid of a server started elsewhere
TARV_SERVER_ARGS = {"fetch": ["--workers", "4"], "render": ["--render-pages", "2"]}

CONCURRENT_REQUESTS = 8
DOWNLOAD_TIMEOUT = 30
ROBOTSTXT_OBEY = False
TELNETCONSOLE_ENABLED = False
LOG_LEVEL = "INFO"
