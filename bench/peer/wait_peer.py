"""The upstream-wait route of bench/upstream_wait_bench.cpp, written the way a Python team
would: FastAPI awaiting the outside service through one shared aiohttp session.

Run: VESK_BENCH_UPSTREAM_URL=http://127.0.0.1:PORT/slow python3 -m uvicorn wait_peer:app --app-dir bench/peer
"""

import os

import aiohttp
from fastapi import FastAPI
from fastapi.responses import Response

UPSTREAM_URL = os.environ["VESK_BENCH_UPSTREAM_URL"]

app = FastAPI()
session = None


@app.on_event("startup")
async def open_session() -> None:
    global session
    # No cap on connections: every waiting request has its own, as ours do.
    session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))


@app.on_event("shutdown")
async def close_session() -> None:
    await session.close()


@app.get("/call")
async def call() -> Response:
    async with session.get(UPSTREAM_URL) as answer:
        body = await answer.read()
        return Response(content=body, status_code=answer.status, media_type="application/json")
