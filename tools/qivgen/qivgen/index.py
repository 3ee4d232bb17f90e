"""Index files of update sources: XML documents whose elements carry
everything in attributes.

    <UpdateFiles UpdateDate="31012026 1200">
      <UpdateSettings Name="..." Type="..." Value="..."/>
      <FileDescription Filename="daily.avc" RelativeSrvPath="bases/" ...>
        <LocLang Lang="en"/> <FromAppVersion Version="5.0"/> <OS Name="Linux" Version="6"/>
      </FileDescription>
      <Registry Filename="base.reg" UpdateType="REGISTRY" Body="(base64)"/>
    </UpdateFiles>

An index is signed with signature 5 (sign5.sign) or carries signature 6
registries inline ("Registry" elements with a "Body"); a file may also be
described by its MD5 (base64) or its signature 5 text ("FileSign", the 58
bytes that start 60 bytes before the end of the signed file).

    e = entry("daily.avc", {"RelativeSrvPath": "bases/", "MD5": md5_text(data)},
              languages=["en"])
    r = registry_entry("base.reg", registry_bytes)
    data = document([e, r], date="31012026 1200", settings=[("Name", "Type", "Value")])
    signed = sign5.sign(data, [pair])
"""
import base64
import hashlib
from xml.sax.saxutils import quoteattr

from . import sign5


class Entry:
    """One "FileDescription" or "Registry" element. `attrs` is a list of
    (name, value) pairs in document order (a dict is taken in its order);
    values are written as given, escaped."""

    def __init__(self, element, attrs, languages=(), versions=(), systems=()):
        self.element = element
        self.attrs = list(attrs.items()) if isinstance(attrs, dict) else list(attrs)
        self.languages = list(languages)
        self.versions = list(versions)
        self.systems = list(systems)  # (name, version) pairs

    def xml(self, indent="  "):
        head = "%s<%s%s" % (indent, self.element, _attributes(self.attrs))
        children = ["%s  <LocLang Lang=%s/>" % (indent, quoteattr(x)) for x in self.languages]
        children += ["%s  <FromAppVersion Version=%s/>" % (indent, quoteattr(x))
                     for x in self.versions]
        children += ["%s  <OS Name=%s Version=%s/>" % (indent, quoteattr(n), quoteattr(v))
                     for n, v in self.systems]
        if not children:
            return head + "/>"
        return "\n".join([head + ">"] + children + ["%s</%s>" % (indent, self.element)])


def _attributes(pairs):
    return "".join(" %s=%s" % (name, quoteattr(str(value))) for name, value in pairs)


def entry(filename, attrs=(), element="FileDescription", **children):
    """A file description; "Filename" comes first, then `attrs`."""
    pairs = list(attrs.items()) if isinstance(attrs, dict) else list(attrs)
    return Entry(element, [("Filename", filename)] + pairs, **children)


def registry_entry(filename, body, kind="REGISTRY", attrs=(), **children):
    """A "Registry" element carrying a registry or key file inline."""
    pairs = list(attrs.items()) if isinstance(attrs, dict) else list(attrs)
    return entry(filename, [("UpdateType", kind), ("Body", b64(body))] + pairs,
                 element="Registry", **children)


def b64(data):
    return base64.b64encode(bytes(data)).decode()


def md5_text(data):
    """The "MD5" attribute of a file's content."""
    return b64(hashlib.md5(bytes(data)).digest())


def signature5_text(signed):
    """The "FileSign" attribute of a file signed with signature 5."""
    return bytes(signed[-60:-2]).decode("latin-1")


def document(entries=(), date="31012026 1200", settings=(), root="UpdateFiles"):
    """The index's bytes. `settings` are (name, type, value) triples; a
    `date` of None leaves "UpdateDate" out."""
    head = "<%s%s>" % (root, "" if date is None else _attributes([("UpdateDate", date)]))
    lines = ['<?xml version="1.0" encoding="utf-8"?>', head]
    lines += ["  <UpdateSettings%s/>" % _attributes([("Name", n), ("Type", t), ("Value", v)])
              for n, t, v in settings]
    lines += [e.xml() for e in entries]
    lines.append("</%s>" % root)
    return ("\n".join(lines) + "\n").encode("utf-8")


def signed_document(pairs, *args, **kwargs):
    """document() followed by signature 5 blocks of the key pairs."""
    return sign5.sign(document(*args, **kwargs), pairs)
