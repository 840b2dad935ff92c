"""The same route as the C++ load benchmark's, written the way a Python team would:
FastAPI dependencies convert the headers and check the API key, pydantic validates the
body, and the answer is wrapped in the {"data", "meta"} envelope with snake_case keys.

Run: VESK_WHITELISTED_KEYS=key python3 -m uvicorn app:app --app-dir bench/peer
"""

import os
import re
from typing import Any, List, Optional

from fastapi import Depends, FastAPI, HTTPException, Request
from fastapi.responses import JSONResponse
from pydantic import BaseModel, Field

WHITELISTED_KEYS = {k.strip() for k in os.environ.get("VESK_WHITELISTED_KEYS", "").split(",") if k.strip()}


class ExposedDefaultHeaders(BaseModel):
    x_api_key: str = ""
    authorization: Optional[str] = None
    x_vesk_integration: Optional[str] = None
    content_type: Optional[str] = None
    accept: Optional[str] = None
    user_agent: Optional[str] = None
    x_forwarded_for: Optional[str] = None
    x_forwarded_proto: Optional[str] = None


class BaseRequestModel(BaseModel):
    response_fields: Optional[List[str]] = None
    response_filters: Optional[List[Any]] = None


class ItemsRequest(BaseRequestModel):
    name: str = Field(..., min_length=1, max_length=200)
    count: int = Field(10, ge=1, le=1000)
    tags: List[str] = Field(default_factory=list)


async def convert_headers(request: Request) -> ExposedDefaultHeaders:
    fields = ExposedDefaultHeaders.__fields__
    values = {}
    for name, value in request.headers.items():
        key = name.lower().replace("-", "_")
        if key in fields:
            values[key] = value
    return ExposedDefaultHeaders(**values)


async def authenticate(headers: ExposedDefaultHeaders = Depends(convert_headers)) -> None:
    if headers.x_api_key not in WHITELISTED_KEYS:
        raise HTTPException(status_code=401, detail="Invalid API key.")


_CAMEL_1 = re.compile(r"(.)([A-Z][a-z]+)")
_CAMEL_2 = re.compile(r"([a-z0-9])([A-Z])")


def snake(key: str) -> str:
    return _CAMEL_2.sub(r"\1_\2", _CAMEL_1.sub(r"\1_\2", key)).lower()


def convert_keys_to_snake_case(data: Any) -> Any:
    if isinstance(data, dict):
        return {snake(k): convert_keys_to_snake_case(v) for k, v in data.items()}
    if isinstance(data, list):
        return [convert_keys_to_snake_case(v) for v in data]
    return data


def filter_json(data: Any, paths: List[str]) -> Any:
    if isinstance(data, list):
        return [filter_json(item, paths) for item in data]
    if not isinstance(data, dict):
        return data
    out = {}
    for path in paths:
        head, _, rest = path.partition(".")
        if head not in data:
            continue
        out[head] = filter_json(data[head], [rest]) if rest else data[head]
    return out


app = FastAPI()


@app.post("/connectors/bench/items", dependencies=[Depends(authenticate)])
async def items(request: ItemsRequest, headers: ExposedDefaultHeaders = Depends(convert_headers)):
    data = {
        "itemName": request.name,
        "itemCount": request.count,
        "tagCount": len(request.tags),
        "userAgent": headers.user_agent,
    }
    data = convert_keys_to_snake_case(data)
    if request.response_fields:
        data = filter_json(data, request.response_fields)
    return JSONResponse({"data": data, "meta": None})
