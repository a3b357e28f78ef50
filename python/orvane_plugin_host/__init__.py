"""Audio plug-ins for Python, each hosted out of process by orvane-plugin-host.

A plug-in that crashes or hangs takes down its helper process, never the
interpreter: the call raises PluginCrashed or PluginHung and the other plug-ins
go on. See docs/python.md.
"""

from ._native import (
    Host,
    Parameter,
    Plugin,
    PluginCrashed,
    PluginError,
    PluginHung,
    PluginInfo,
    helper_path,
    scan,
)

__all__ = [
    "Host",
    "Parameter",
    "Plugin",
    "PluginCrashed",
    "PluginError",
    "PluginHung",
    "PluginInfo",
    "load",
    "scan",
]

_default_host = None


def load(path, id=None, name=None):
    """Loads a plug-in on the default host (all plug-ins in one shared helper)."""
    global _default_host
    if _default_host is None:
        _default_host = Host()
    return _default_host.load(path, id=id, name=name)
