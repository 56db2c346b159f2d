"""The README's tables of what each key of an input takes, against the
known-keys descriptions the commands check their inputs by: key by key, the
same shape and the same "needs at least one entry". The commands draw both
their checks and the input tables' mistakes from the descriptions, so a
description that drifts from what the operator reads moves the checks with
it; the README is the second source."""
import copy
import pathlib
import re

import pytest
import yaml

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# The README's words for each shape of the descriptions.
TAKES = {
    "a text": "text", "a boolean": "boolean", "a number": "number", "a list of texts": "texts",
    "a list of key/value maps": "tags", "a map": "map", "a list of maps": "maps", "any value": "any",
    "a list of maps or ids": "maps_or_texts",
}
EXAMPLE = README.parent / "examples" / "aws" / "discovery.yaml"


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


def test_the_readme_says_what_each_key_of_an_aws_input_takes():
    import kt.groundwork
    readme = tables(section("## The AWS input file"))[0]
    code = described(kt.groundwork.Common.knownKeys())
    differ = ["%s: the README says %s, the description %s" % (place, readme.get(place, (None,))[0],
                                                              code.get(place, (None,))[0])
              for place in sorted(set(readme) | set(code)) if readme.get(place, (None,))[0] != code.get(place, (None,))[0]]
    assert not differ, "\n".join(differ)
    # "A text is not empty, nor is any text of a list of texts."
    node = kt.groundwork.Common.knownKeys()
    flags = {}

    def walk(keys, prefix=""):
        for key, inner in keys.items():
            flags[prefix + key] = (inner["shape"], inner.get("no_empty_text"))
            if inner["shape"] != "tags":
                walk(inner.get("keys") or {}, prefix + key + ".")
    walk(node)
    may_be_empty = [place for place, (shape, no_empty) in flags.items() if shape in ("text", "texts") and not no_empty]
    assert not may_be_empty, may_be_empty


def _places(value, path=()):
    """Each list of the input: (its steps from the top, its dotted place)."""
    if isinstance(value, dict):
        for key, inner in value.items():
            if isinstance(inner, list):
                yield path + (key,), ".".join(k for k in path + (key,) if isinstance(k, str))
            yield from _places(inner, path + (key,))
    elif isinstance(value, list):
        for i, entry in enumerate(value[:1]):
            yield from _places(entry, path + (i,))


def test_the_aws_lists_that_need_an_entry_are_the_readmes(tmp_path, capsys, caplog):
    """The AWS reader checks "at least one entry" apart from its known-keys
    description: each list of the sample input given empty stops the reading
    (or the value check) with a line naming it exactly where the README says
    "at least one"."""
    import kt.groundwork
    common = kt.groundwork.Common
    readme = tables(section("## The AWS input file"))[0]
    good = yaml.safe_load(EXAMPLE.read_text())
    good.setdefault("config", {})["allow_vpc_cidrs"] = ["10.0.0.0/8"]
    seen, wrong = set(), []
    for steps, place in _places(good):
        data = copy.deepcopy(good)
        holder = data
        for step in steps[:-1]:
            holder = holder[step]
        holder[steps[-1]] = []
        path = tmp_path / "input.yaml"
        path.write_text(yaml.safe_dump(data))
        capsys.readouterr()
        caplog.clear()
        try:
            refused = common.checkInput(common.convert_yaml_to_json(str(path))) > 0
        except SystemExit:
            refused = True
        said = capsys.readouterr()
        named = "at least one" in said.out + said.err + caplog.text
        seen.add(place)
        if (refused and named) != readme[place][1]:
            wrong.append("%s given empty: %s; the README says %s" % (
                place, "refused" if refused else "read", "at least one" if readme[place][1] else "it may be empty"))
    assert not wrong, "\n".join(wrong)
    assert {place for place, (_, filled) in readme.items() if filled} <= seen
