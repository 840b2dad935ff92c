"""The answer post-processing of bench/filter_bench.cpp written as a plain Python loop, the
reference its figures are compared with: the same 100 000 items and the same filters and
fields, a straightforward dict walk with str.lower() and datetime.fromisoformat, no tuning.

Prints one line per case, "<case> <milliseconds per run>", the median of several runs in
CPU time of the thread (as the C++ side measures), so a busy machine does not stretch it.
With --serve it builds the items once and then times the case named on each line of its
input, answering each with such a line, so that its runs and the C++ side's can take turns.

Run: python3 bench/peer/filter_peer.py [runs]
     python3 bench/peer/filter_peer.py --serve [runs]
"""

import statistics
import sys
import time
from datetime import datetime, timezone

ITEMS = 100_000


def answer():
    items = []
    for i in range(ITEMS):
        items.append({
            "id": i,
            "status": "Open" if i % 3 == 0 else "closed",
            "owner": {"name": "user" + str(i % 1000), "age": i % 90},
            "labels": [{"name": "bug"}, {"name": "ui"}],
            "created_at": "2024-0" + str(1 + i % 9) + "-1" + str(i % 10) + "T10:00:00Z",
        })
    return items


def get_field(item, field_name):
    value = item
    for key in field_name.split("."):
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def read_date(text):
    date = datetime.fromisoformat(text)
    if date.tzinfo is None:
        date = date.replace(tzinfo=timezone.utc)
    return date


def make_check(spec):
    """One filter as a function of an item (a subset of the C++ rules: what the cases use)."""
    field = spec["field_name"]
    kind = spec["type"]
    if kind == "string":
        wanted = spec["value"].lower()

        def check(item):
            value = get_field(item, field)
            return isinstance(value, str) and value.lower() == wanted
        return check
    if kind == "string_list":
        wanted = [value.lower() for value in spec["values"]]

        def check(item):
            value = get_field(item, field)
            return isinstance(value, str) and value.lower() in wanted
        return check
    if kind == "number_range":
        low, high = spec.get("from_value"), spec.get("to_value")

        def check(item):
            value = get_field(item, field)
            if value is None:
                return low is None and high is None
            return (low is None or value >= low) and (high is None or value <= high)
        return check
    if kind == "date_range":
        low = read_date(spec["from_date"]) if spec.get("from_date") else None
        high = read_date(spec["to_date"]) if spec.get("to_date") else None

        def check(item):
            value = get_field(item, field)
            if value is None:
                return low is None and high is None
            date = read_date(value)
            return (low is None or date >= low) and (high is None or date <= high)
        return check
    raise ValueError(kind)


def thin(value, keys, checks):
    """A copy of `value` whose array at the end of `keys` keeps the objects passing every check."""
    if not isinstance(value, dict) or value.get(keys[0]) is None:
        return value
    inner = value[keys[0]]
    copy = dict(value)
    if isinstance(inner, list):
        if len(keys) == 1:
            copy[keys[0]] = [e for e in inner if isinstance(e, dict) and all(c(e) for c in checks)]
        else:
            copy[keys[0]] = [thin(e, keys[1:], checks) for e in inner]
    else:
        copy[keys[0]] = thin(inner, keys[1:], checks) if len(keys) > 1 else inner
    return copy


def filter_items(items, specs):
    roots = {}
    regular = []
    for spec in specs:
        if spec.get("root"):
            roots.setdefault(spec["root"], []).append(make_check(spec))
        else:
            regular.append(make_check(spec))
    for path, checks in roots.items():
        keys = path.split(".")
        items = [thin(item, keys, checks) for item in items]
    for check in regular:
        items = [item for item in items if check(item)]
    return items


def build_tree(paths):
    tree = {}
    for path in paths:
        node = tree
        keys = path.split(".")
        for key in keys[:-1]:
            child = node.get(key, {})
            if child is True:
                break
            node = node.setdefault(key, child)
        else:
            node[keys[-1]] = True
    return tree


def select(value, tree):
    if isinstance(value, list):
        return [select(element, tree) for element in value]
    if isinstance(value, dict):
        return {key: (member if tree[key] is True else select(member, tree[key]))
                for key, member in value.items() if key in tree}
    return value


def filter_json(data, paths):
    return select(data, build_tree(paths))


CASES = [
    ("regular_filters", lambda items: filter_items(items, [
        {"type": "string_list", "field_name": "status", "values": ["open", "pending"]},
        {"type": "number_range", "field_name": "owner.age", "from_value": 18, "to_value": 65}])),
    ("root_filter", lambda items: filter_items(items, [
        {"type": "string", "root": "labels", "field_name": "name", "value": "BUG"}])),
    ("date_range_filter", lambda items: filter_items(items, [
        {"type": "date_range", "field_name": "created_at", "from_date": "2024-03-01",
         "to_date": "2024-06-30T23:59:59Z"}])),
    ("field_selection", lambda items: filter_json(items, ["id", "owner.name", "labels.name"])),
    ("filters_then_fields", lambda items: filter_json(filter_items(items, [
        {"type": "string", "field_name": "status", "value": "open"},
        {"type": "string", "root": "labels", "field_name": "name", "value": "bug"}]), ["id", "labels"])),
]


def median_ms(run, items, runs):
    times = []
    for _ in range(runs):
        start = time.thread_time()
        result = run(items)
        times.append(time.thread_time() - start)
        del result
    return statistics.median(times) * 1000


def main():
    serve = len(sys.argv) > 1 and sys.argv[1] == "--serve"
    rest = sys.argv[2:] if serve else sys.argv[1:]
    runs = int(rest[0]) if rest else (3 if serve else 7)
    items = answer()
    cases = dict(CASES)
    if serve:
        for line in sys.stdin:
            name = line.strip()
            print(name, "%.3f" % median_ms(cases[name], items, runs), flush=True)
        return
    for name, run in CASES:
        print(name, "%.3f" % median_ms(run, items, runs), flush=True)


if __name__ == "__main__":
    main()
