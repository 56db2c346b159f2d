"""The README's tables of what each key of an input takes, against the
known-keys descriptions the commands check their inputs by: key by key, the
same shape and the same "needs at least one entry". The commands draw both
their checks and the input tables' mistakes from the descriptions, so a
description that drifts from what the operator reads moves the checks with
it; the README is the second source."""
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# The README's words for each shape of the descriptions.
TAKES = {
    "a text": "text", "a boolean": "boolean", "a number": "number", "a list of texts": "texts",
    "a list of key/value maps": "tags", "a map": "map", "a list of maps": "maps", "any value": "any",
}


def section(heading):
    text = README.read_text()
    start = text.index(heading + "\n")
    end = re.compile(r"^#{2,3} ", re.M).search(text, start + len(heading) + 1)
    return text[start:end.start() if end else len(text)]


def tables(text):
    """The README's key tables in `text`: one {place: (shape, at least one)}
    per table, a place as the dotted keys ("*" for a name the input
    chooses, list entries left out)."""
    out, table = [], None
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.strip().startswith("|") else None
        if not cells or cells[0] in ("Key", "---"):
            if cells is None and table is not None:
                out.append(table)
                table = None
            continue
        table = {} if table is None else table
        names = re.findall(r"`([^`]+)`", cells[0])
        words = re.sub(r"\s*\(.*", "", cells[1]).split(",")[0].strip()
        assert words in TAKES, "README: %s takes %r, not a shape of the descriptions" % (names[0], cells[1])
        first = re.sub(r"<[^>]+>", "*", names[0].replace("[]", ""))
        prefix = first.rpartition(".")[0]
        for name in [first] + [(prefix + "." if prefix else "") + n for n in names[1:]]:
            assert name not in table, "README: %s twice in one table" % name
            table[name] = (TAKES[words], cells[2].lower() == "yes")
    if table is not None:
        out.append(table)
    return out


def described(keys, prefix=""):
    """{place: (shape, at least one)} of a known-keys description, the keys
    of a key/value list (each entry's `key` and `value`) taken as its shape."""
    out = {}
    for key, node in keys.items():
        place = prefix + key
        out[place] = (node["shape"], bool(node.get("filled")))
        if node["shape"] == "tags":
            continue
        out.update(described(node.get("keys") or {}, place + "."))
        if node.get("each") is not None:
            out.update(described({"*": node["each"]}, place + "."))
    return out


def azure(label):
    from kt.arm.groundwork import Common
    return described(Common.knownKeys(label))


@pytest.mark.parametrize("label, table", [("AZURE", 0), ("SPAN_ADMIN", 1)])
def test_the_readme_says_what_each_key_of_an_azure_input_takes(label, table):
    readme = tables(section("### What each key of an Azure input takes"))[table]
    code = azure(label)
    differ = ["%s: the README says %s, the description %s" % (place, readme.get(place), code.get(place))
              for place in sorted(set(readme) | set(code)) if readme.get(place) != code.get(place)]
    assert not differ, "\n".join(differ)
