#!/usr/bin/python3
"""Checks the API document the API tests fetched, and every answer they recorded against it.

The document must first be a valid OpenAPI 3.1 document (the official schema, the first argument).

The API tests write each answer they get (method, path, status, content type, JSON body) to
$KOVALTA_RECORD_ANSWERS. Each answer is matched to the document's operation by method and path
template; its status must be one the operation documents (exactly, by class such as 5XX, or as
default), its content type one that answer lists, and a JSON body must validate against that
answer's schema (JSON Schema 2020-12, $refs into the document).
"""
import glob
import json
import os
import re
import sys
from collections import defaultdict

from jsonschema import Draft202012Validator, RefResolver

SKIP = 77


def load_answers(folder):
    answers = []
    for name in sorted(glob.glob(os.path.join(folder, "answers-*.jsonl"))):
        with open(name, encoding="utf-8") as f:
            answers.extend(json.loads(line) for line in f if line.strip())
    return answers


def find_document(answers):
    for a in answers:
        if a["path"] == "/api/v1/openapi.json" and a["status"] == 200 and "body" in a:
            return a["body"]
    return None


class Templates:
    """The document's path templates; a path takes the template with the most fixed segments."""

    def __init__(self, paths):
        self.items = []
        for template in paths:
            parts = template.strip("/").split("/")
            pattern = "^/" + "/".join(
                ".+" if p.startswith("{") and p == parts[-1] and template.startswith("/uploads")
                else "[^/]+" if p.startswith("{") else re.escape(p)
                for p in parts) + "$"
            fixed = sum(not p.startswith("{") for p in parts)
            self.items.append((re.compile(pattern), fixed, template))

    def match(self, path):
        best = None
        for pattern, fixed, template in self.items:
            if pattern.match(path) and (best is None or fixed > best[0]):
                best = (fixed, template)
        return best[1] if best else None


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = doc
        for part in ref[2:].split("/"):
            node = node[part]
    return node


def answer_for(operation, status):
    responses = operation.get("responses", {})
    for key in (str(status), f"{status // 100}XX", "default"):
        if key in responses:
            return responses[key]
    return None


def main():
    folder = os.environ.get("KOVALTA_RECORD_ANSWERS", "")
    if not folder or not os.path.isdir(folder):
        print("KOVALTA_RECORD_ANSWERS names no folder: nothing recorded to check")
        return SKIP
    answers = load_answers(folder)
    doc = find_document(answers)
    if doc is None:
        print("no test read /api/v1/openapi.json: no document to check the answers against")
        return 1
    with open(sys.argv[1], encoding="utf-8") as f:
        oas = json.load(f)
    invalid = list(Draft202012Validator(oas).iter_errors(doc))
    for error in invalid[:10]:
        at = "/".join(str(p) for p in error.absolute_path)
        print(f"the document at /{at}: {error.message[:300]}")
    if invalid:
        print(f"the document is not valid OpenAPI 3.1: {len(invalid)} faults")
        return 1
    resolver = RefResolver.from_schema(doc)
    templates = Templates(doc["paths"])
    validators = {}
    faults = defaultdict(list)
    checked = 0
    for a in answers:
        method, status = a["method"].lower(), a["status"]
        template = templates.match(a["path"])
        if template is None or method == "options" or status in (301, 307):
            continue  # a path no route has, a preflight, a trailing-slash redirect
        operation = doc["paths"][template].get(method)
        if operation is None:
            if status != 404:
                faults[(a["method"], template, status)].append("method not in the document")
            continue
        checked += 1
        where = (a["method"], template, status)
        answer = answer_for(operation, status)
        if answer is None:
            faults[where].append("status not in the document")
            continue
        answer = resolve(doc, answer)
        media = a.get("content_type", "").split(";")[0].strip()
        content = answer.get("content", {})
        if not media and "body" not in a:
            continue  # an empty answer (a HEAD, a body the client cut off)
        # A media range ("image/*", "*/*") stands for the types it covers.
        media = next((m for m in (media, media.split("/")[0] + "/*", "*/*") if m in content),
                     media)
        if media not in content:
            faults[where].append(f"content type {media!r} not in the document")
            continue
        if "body" not in a or "schema" not in content[media]:
            continue
        key = (template, method, status, media)
        if key not in validators:
            validators[key] = Draft202012Validator(content[media]["schema"], resolver=resolver)
        for error in validators[key].iter_errors(a["body"]):
            at = "/".join(str(p) for p in error.absolute_path)
            faults[where].append(f"at /{at}: {error.message[:300]}")
    for (method, template, status), texts in sorted(faults.items()):
        print(f"{method} {template} -> {status}: {len(texts)} answer(s)")
        for text in sorted(set(texts))[:5]:
            print(f"    {text}")
    print(f"{checked} answers checked against {len(doc['paths'])} documented paths; "
          f"{sum(len(t) for t in faults.values())} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
