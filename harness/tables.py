# SPDX-License-Identifier: Zlib
"""The project's tables of facts (arches.tsv, releases.tsv): tab-separated, comments and blank
lines passed over, each column named by the first row that is no comment."""


def rows(path, columns):
    """Each row of the table at path as {column: text}; ValueError where a column of columns
    is missing or a row has another number of fields than the first."""
    names = None
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if names is None:
                names = fields
                lacking = set(columns) - set(names)
                if lacking:
                    raise ValueError(f"{path}: no column {', '.join(sorted(lacking))} in its first row")
                continue
            if len(fields) != len(names):
                raise ValueError(f"{path}: {fields[0]}'s row has {len(fields)} columns, not {len(names)}")
            yield dict(zip(names, fields))
