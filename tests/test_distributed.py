"""One job balanced on a Dask cluster (grid_cluster, smote-job --distributed):
read in the order of its parts' names, the dataset is the one-machine job's
balanced table, bit for bit, whatever the workers, the partitions, the
input, the generator, or a worker killed mid-job; a failed job leaves no
dataset behind.

The clusters are real local ones on 127.0.0.1, started and stopped here:
one per size, shared by the cases of that size.
"""

from __future__ import annotations

import contextlib
import json
import logging
import os
import shutil
import signal
import sys

import numpy as np
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import get_data
import grid_cluster
from helpers import EXAMPLES, dask_commands
from smote_cli.run import run_balancing

distributed = pytest.importorskip("distributed")

RECORD = EXAMPLES / "job.json"


def record_of(tmp_path, day_only=False, source=None):
    """The shipped record, its export named by absolute path; ``day_only``
    keeps its first day (285 rows) for the cases of many partitions."""
    info = json.loads(RECORD.read_text())
    info["Train_Data"]["source"] = str(source or EXAMPLES / "export.csv")
    if day_only:
        info["Train_Data"]["time"] = "2020-03-05 00:00:00,2020-03-05 23:59:59"
    path = tmp_path / ("day.json" if day_only else "job.json")
    path.write_text(json.dumps(info))
    return path


def table_of(folder):
    """The dataset in ``folder`` read in order, as a float64 matrix, and its column names."""
    t = ds.dataset(folder, format="parquet").to_table()
    return np.column_stack([c.to_numpy() for c in t.columns]), t.column_names


def assert_same_rows(a, b):
    assert a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


@contextlib.contextmanager
def local_cluster(tmp_path, workers, **kwargs):
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                  local_directory=str(tmp_path), silence_logs=logging.CRITICAL,
                                  env={"SMOTE_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}, **kwargs) as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            yield client


@pytest.fixture(scope="module")
def clusters(tmp_path_factory):
    """``clusters(n)``: a client of a local cluster of ``n`` workers; the one
    of another size asked before is closed first (the cases come by size)."""
    held: dict[int, tuple[contextlib.ExitStack, object]] = {}

    def get(n):
        if n not in held:
            for stack, _ in held.values():
                stack.close()
            held.clear()
            stack = contextlib.ExitStack()
            held[n] = (stack, stack.enter_context(local_cluster(tmp_path_factory.mktemp(f"dask{n}"), n)))
        return held[n][1]

    yield get
    for stack, _ in held.values():
        stack.close()


# (workers, rows per partition, day only, seed): 1, 2 and 7 workers;
# partitions of one row, a few rows, and the whole table in one.
# Two workers come last: the tests after these share that cluster.
CASES = [
    (1, 1 << 20, False, 3),
    (1, 50, False, 11),
    (7, 13, False, 3),
    (7, 1 << 20, True, 5),
    (2, 1, True, 3),
    (2, 7, False, 3),
    (2, 300, False, 0),
]


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize(("workers", "rows", "day_only", "seed"), CASES)
def test_the_dataset_read_in_order_is_the_one_machine_table(tmp_path, clusters, workers, rows, day_only, seed):
    record = record_of(tmp_path, day_only)
    one = run_balancing(str(record), seed=seed)
    out = tmp_path / "out"
    result = grid_cluster.balance(record, out, clusters(workers), seed=seed, partition_rows=rows)
    assert result == one.result
    got, names = table_of(out)
    assert names == one.data.points
    assert_same_rows(got, one.balanced)
    assert sorted(os.listdir(tmp_path)) == ["day.json" if day_only else "job.json", "out"]  # no staging left


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
def test_without_a_seed_the_job_draws_from_the_global_generator_as_one_machine_does(tmp_path, clusters):
    record = record_of(tmp_path)
    np.random.seed(17)
    one = run_balancing(str(record))
    after_one = np.random.get_state()
    np.random.seed(17)
    grid_cluster.balance(record, tmp_path / "out", clusters(2), partition_rows=100)
    after = np.random.get_state()
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)
    assert after[1].tolist() == after_one[1].tolist() and after[2:] == after_one[2:]


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("kind", ["parquet", "sqlite"])
def test_parquet_and_database_inputs_give_the_one_machine_table(tmp_path, clusters, smote_job, kind):
    # The built-in plant written where the record's source names it, by smote-job itself.
    source = tmp_path / "plant.parquet" if kind == "parquet" else f"sqlite:///{tmp_path}/plant.db?table=plant"
    done = smote_job("--example-data", source)
    assert done.returncode == 0, done.stderr
    info = get_data.example_record()
    info["Train_Data"]["source"] = str(source)
    one = run_balancing(_write(tmp_path / "plant.json", info), seed=4)
    result = grid_cluster.balance(info, tmp_path / "out", clusters(2), seed=4, partition_rows=500)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)


def _write(path, info):
    path.write_text(json.dumps(info))
    return str(path)


@pytest.fixture(scope="module")
def pg():
    """A throw-away PostgreSQL cluster holding the built-in plant, long and wide."""
    import pg_cluster

    with pg_cluster.with_plant() as cluster:
        yield cluster


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("layout", ["long", "wide"])
def test_a_postgresql_table_gives_the_one_machine_table(tmp_path, clusters, pg, layout):
    source = pg.uri(table=f"plant_{layout}")
    info = get_data.example_record()
    one = run_balancing(None, data=source, seed=6)
    result = grid_cluster.balance(info, tmp_path / "out", clusters(2), data=source, seed=6, partition_rows=2000)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
def test_the_dataset_is_what_smote_job_writes_and_dask_reads_it_in_order(tmp_path, smote_job):
    record = record_of(tmp_path)
    one = smote_job(record, "--seed", 3, "--out", tmp_path / "one.parquet", "--json")
    spread = smote_job(record, "--seed", 3, "--out", tmp_path / "out", "--distributed", "--workers", "2",
                       "--partition-rows", "100", "--json")
    assert spread.returncode == 0, spread.stderr
    assert spread.stdout == one.stdout  # what smote_data() returns, as the single run prints it
    whole = pq.read_table(tmp_path / "one.parquet")
    assert ds.dataset(tmp_path / "out" / "_metadata", format="parquet").schema.equals(whole.schema)
    from_metadata = ds.parquet_dataset(tmp_path / "out" / "_metadata").to_table()
    assert from_metadata.equals(whole) and ds.dataset(tmp_path / "out").to_table().equals(whole)
    import dask.dataframe as dd

    frame = dd.read_parquet(tmp_path / "out").compute()
    assert list(frame.columns) == whole.column_names
    assert_same_rows(frame.to_numpy(), np.column_stack([c.to_numpy() for c in whole.columns]))


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("many_files", [False, True])
def test_a_worker_killed_mid_job_changes_nothing(tmp_path, clusters, many_files):
    record = record_of(tmp_path)
    data = csv_pieces(tmp_path / "pieces", [500, 1000]) if many_files else None
    one = run_balancing(str(record), seed=3)
    client = clusters(2)
    killed = []

    def kill_once(done):
        # Every partition is in a worker's memory and no cell has grown yet.
        if not killed and done.partitions[0] == done.partitions[1] and done.cells == (0, done.cells[1]) \
                and done.cells[1] is not None:
            pid = next(iter(client.run(os.getpid).values()))
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    result = grid_cluster.balance(record, tmp_path / "out", client, data=data, seed=3, partition_rows=40,
                                  progress=kill_once)
    assert killed and result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)
    assert sorted(os.listdir(tmp_path / "out"))[:2] == ["_common_metadata", "_metadata"]
    assert not [n for n in os.listdir(tmp_path / "out") if n.startswith(".")]


@pytest.fixture
def own_cluster(tmp_path):
    """A scheduler and a worker started as Dask's commands, on loopback only."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with dask_commands(tmp_path / "scratch", env) as (address, scheduler, _):
        yield address, scheduler


@pytest.mark.slow
def test_the_scheduler_lost_mid_job_fails_in_one_line_and_leaves_no_dataset(tmp_path, own_cluster):
    address, scheduler = own_cluster
    record = record_of(tmp_path)
    out = tmp_path / "out"

    def kill_scheduler(done):
        if done.partitions[1] is not None and done.partitions[0] == done.partitions[1]:
            scheduler.kill()

    with pytest.raises(grid_cluster.ClusterJobError) as raised:
        grid_cluster.balance(record, out, address, seed=3, partition_rows=40, progress=kill_scheduler)
    assert "\n" not in str(raised.value) and "scheduler" in str(raised.value)
    assert sorted(os.listdir(tmp_path)) == ["job.json", "scratch"]


@pytest.mark.slow
def test_a_cell_larger_than_a_worker_is_refused_naming_it(tmp_path):
    record = record_of(tmp_path)
    # The nanny leaves the worker alone: the limit is only what the job is told.
    quiet = {f"distributed.worker.memory.{k}": False for k in ("target", "spill", "pause", "terminate")}
    import dask

    with dask.config.set(quiet), local_cluster(tmp_path / "scratch", 1, memory_limit="10kB") as client:
        with pytest.raises(grid_cluster.ClusterJobError) as raised:
            grid_cluster.balance(record, tmp_path / "out", client, seed=3)
    message = str(raised.value)
    assert message.startswith("cell 1 holds 87 rows and grows by 77: growing it needs about 0.01 MiB")
    assert message.endswith("more than a worker's memory limit of 0.01 MiB")
    assert sorted(os.listdir(tmp_path)) == ["job.json", "scratch"]


# ------------------------------------------------------------ refusals, before any cluster


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: p.write_text("x"), "exists and is not a folder"),
        (lambda p: (p.mkdir(), (p / "notes.txt").write_text("x")), "a folder that holds other files"),
    ],
)
def test_an_output_that_is_not_a_dataset_folder_is_refused_untouched(tmp_path, make, message):
    out, record = tmp_path / "out", record_of(tmp_path)
    make(out)
    before = sorted(os.walk(tmp_path))
    with pytest.raises(grid_cluster.ClusterJobError, match=message):
        grid_cluster.balance(record, out, "tcp://127.0.0.1:1")
    assert sorted(os.walk(tmp_path)) == before


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--distributed"], "--distributed writes a Parquet dataset: give --out DIR"),
        (["--distributed", "--out", "-"], "not standard output"),
        (["--distributed", "--out", "d", "--plot", "x.png"], "--plot is not taken with --distributed"),
        (["--distributed", "--out", "d", "--partition-rows", "0"], "--partition-rows 0: must be a positive"),
        (["--out", "d.csv", "--partition-rows", "5"], "--partition-rows needs --distributed"),
        (["--distributed", "--out", "d", "--seed", "-1"], "--seed -1: must be between"),
    ],
)
def test_the_command_refuses_what_a_distributed_job_cannot_take(tmp_path, smote_job, args, message):
    done = smote_job(RECORD, *args, cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr and done.stderr.count("\n") == 1
    assert os.listdir(tmp_path) == []


# ------------------------------------------------------------ many files as one export


def csv_pieces(folder, cuts):
    """The shipped export cut at the data lines ``cuts`` into CSV files, each with the header."""
    header, *body = (EXAMPLES / "export.csv").read_text().splitlines(True)
    folder.mkdir()
    bounds = [0, *cuts, len(body)]
    for i, (a, b) in enumerate(zip(bounds, bounds[1:], strict=False)):
        (folder / f"piece-{i:02d}.csv").write_text(header + "".join(body[a:b]))
    (folder / "_SUCCESS").write_text("")  # what writers of datasets leave: not read
    return folder


def parquet_pieces(folder, whole, layout, rows):
    """The Parquet file ``whole`` in ``layout`` cut into files of ``rows`` rows each."""
    table = pq.read_table(whole)
    if layout == "long":
        import pyarrow as pa

        points = table.column_names[1:]
        stamps = np.repeat(table.column(0).to_numpy(), len(points))
        values = np.column_stack([table.column(p).to_numpy() for p in points]).ravel()
        table = pa.table({"timestamp": stamps, "point": np.tile(points, table.num_rows), "value": values})
        rows *= len(points)
        pq.write_table(table, whole.with_name(f"long-{whole.name}"))
        whole = whole.with_name(f"long-{whole.name}")
    folder.mkdir()
    for i, start in enumerate(range(0, table.num_rows, rows)):
        pq.write_table(table.slice(start, rows), folder / f"part-{i:03d}.parquet")
    return whole


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize(
    "cuts",
    [
        [1, 700, 701, 1500],  # a file of one line, cuts inside intervals and dead windows
        [977],
    ],
)
def test_a_folder_of_csv_files_is_read_as_the_one_export_they_join_into(tmp_path, clusters, cuts):
    folder = csv_pieces(tmp_path / "pieces", cuts)
    record = record_of(tmp_path)
    one = run_balancing(str(record), seed=3)
    result = grid_cluster.balance(record, tmp_path / "out", clusters(2), data=folder, seed=3, partition_rows=100)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("layout", ["wide", "long"])
def test_a_glob_of_parquet_files_is_read_as_the_one_export_they_join_into(tmp_path, clusters, smote_job, layout):
    whole = tmp_path / "plant.parquet"
    assert smote_job("--example-data", whole).returncode == 0
    whole = parquet_pieces(tmp_path / "parts", whole, layout, rows=4999)
    info = get_data.example_record()
    one = run_balancing(_write(tmp_path / "one.json", dict(info, Train_Data=dict(info["Train_Data"],
                                                                              source=str(whole)))), seed=2)
    result = grid_cluster.balance(info, tmp_path / "out", clusters(2), data=str(tmp_path / "parts" / "part-*.parquet"),
                                  seed=2, partition_rows=3000)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize(("how", "piece_bytes"), [("wide", 1), ("wide", 100_000), ("out of order", 1), ("long", 1)])
def test_one_parquet_file_read_by_row_groups_gives_the_one_machine_table(tmp_path, clusters, smote_job, how,
                                                                        piece_bytes):
    # Row groups of 4,999 rows, read in pieces of one group or of several; a
    # file out of time order, and a long one, are read whole, as one machine reads them.
    whole = tmp_path / "plant.parquet"
    assert smote_job("--example-data", whole).returncode == 0
    if how == "long":
        whole = parquet_pieces(tmp_path / "parts", whole, "long", rows=4999)
    table = pq.read_table(whole)
    if how == "out of order":
        order = np.arange(table.num_rows)
        order[[20_000, 20_001]] = order[[20_001, 20_000]]
        table = table.take(order)
    pq.write_table(table, whole, row_group_size=4999 * (13 if how == "long" else 1))
    assert pq.read_metadata(whole).num_row_groups > 10
    info = get_data.example_record()
    info["Train_Data"]["source"] = str(whole)
    one = run_balancing(_write(tmp_path / "one.json", info), seed=2)
    told = []
    result = grid_cluster.balance(info, tmp_path / "out", clusters(2), seed=2, partition_rows=3000,
                                  piece_bytes=piece_bytes, progress=told.append)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)
    assert told[-1].pieces[1] > 1  # read in pieces (and, where they cannot give it, whole)


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
def test_files_out_of_time_order_are_refused_in_one_line(tmp_path, clusters):
    folder = csv_pieces(tmp_path / "pieces", [1000])
    (folder / "piece-00.csv").rename(folder / "piece-99.csv")
    with pytest.raises(grid_cluster.ClusterJobError, match=r"pieces: its files are not in time order") as raised:
        grid_cluster.balance(record_of(tmp_path), tmp_path / "out", clusters(2), data=folder, seed=3)
    assert "\n" not in str(raised.value)
    assert sorted(os.listdir(tmp_path)) == ["job.json", "pieces"]


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
def test_long_files_that_split_a_time_stamp_are_refused_in_one_line(tmp_path, clusters, smote_job):
    # The joined export would make one row of that stamp's readings; the files, two.
    whole = tmp_path / "plant.parquet"
    assert smote_job("--example-data", whole).returncode == 0
    long = pq.read_table(parquet_pieces(tmp_path / "parts", whole, "long", rows=5000))
    shutil.rmtree(tmp_path / "parts")
    folder = tmp_path / "split"
    folder.mkdir()
    stamps = long.column("timestamp").to_numpy()
    cut = int(np.searchsorted(stamps, stamps[len(stamps) // 2])) + 3  # three readings of a stamp in the first file
    assert stamps[cut - 1] == stamps[cut]
    pq.write_table(long.slice(0, cut), folder / "a.parquet")
    pq.write_table(long.slice(cut), folder / "b.parquet")
    with pytest.raises(grid_cluster.ClusterJobError, match=r"split: its files are not in time order") as raised:
        grid_cluster.balance(record_of(tmp_path), tmp_path / "out", clusters(2), data=folder, seed=3)
    assert "\n" not in str(raised.value)
    assert not (tmp_path / "out").exists()


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
def test_a_grid_of_one_cell_is_written_as_it_is_and_one_without_rows_is_refused(tmp_path, clusters):
    info = json.loads(record_of(tmp_path).read_text())
    info["smote_config"][0]["number"] = "1"
    one = run_balancing(_write(tmp_path / "one.json", info), seed=3)
    assert one.one_cell
    assert grid_cluster.balance(info, tmp_path / "out", clusters(2), seed=3, partition_rows=100) == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)
    info["smote_config"][0].update(min="9000", max="9100")
    with pytest.raises(grid_cluster.ClusterJobError, match=r"^no row of the cleaned data has QX_D2_20DAS05A"):
        grid_cluster.balance(info, tmp_path / "none", clusters(2), seed=3)
    assert not (tmp_path / "none").exists() and not [n for n in os.listdir(tmp_path) if n.startswith(".")]


@pytest.mark.parametrize("labels", [[], [4], [1, 1, 2], np.random.default_rng(5).integers(1, 40, 3000).tolist(),
                                    [7] * 12 + [3] * 10 + [9] * 9 + [2] * 30])
def test_the_top_up_from_summed_counts_is_the_top_up_of_the_rows(labels):
    import cellgrid

    whole = cellgrid.top_up(labels)
    halves = [np.unique(part, return_counts=True) for part in (labels[: len(labels) // 2], labels[len(labels) // 2:])]
    cells = np.unique(np.concatenate([c for c, _ in halves]).astype(np.int64))
    summed = sum((np.bincount(np.searchsorted(cells, c), weights=n, minlength=cells.size) for c, n in halves),
                 np.zeros(cells.size))
    got = cellgrid.counts_of(cells, summed.astype(np.int64))
    for name in ("cells", "before", "after"):
        assert getattr(got, name).tolist() == getattr(whole, name).tolist()


# ------------------------------------------------------------ one CSV export in byte ranges


def export_variant(tmp_path, how):
    """The shipped export as it is, with two lines out of time order, or with a bad value deep inside."""
    lines = (EXAMPLES / "export.csv").read_text().splitlines(True)
    if how == "out of order":
        lines[900], lines[901] = lines[901], lines[900]
    elif how == "bad value":
        fields = lines[1500].split(",")
        lines[1500] = ",".join([fields[0], "12.3.4", *fields[2:]])
    path = tmp_path / "export.csv"
    path.write_text("".join(lines))
    return path


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize(
    ("how", "piece_bytes"),
    [
        ("as it is", 3000),  # 42 pieces, each cut at a line start inside intervals and dead windows
        ("as it is", 50_000),
        ("out of order", 3000),  # read again whole, as one machine sorts it
    ],
)
def test_a_csv_export_read_in_byte_ranges_gives_the_one_machine_table(tmp_path, clusters, how, piece_bytes):
    record = record_of(tmp_path, source=export_variant(tmp_path, how))
    one = run_balancing(str(record), seed=8)
    result = grid_cluster.balance(record, tmp_path / "out", clusters(2), seed=8, partition_rows=250,
                                  piece_bytes=piece_bytes)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize(("piece_bytes", "rows", "night"), [(3000, 1, True), (2000, 2, True), (3000, 3, True),
                                                           (7000, 7, False)])
def test_pieces_and_partitions_of_a_few_rows_judge_dead_stretches_as_one_machine(tmp_path, clusters, piece_bytes,
                                                                                 rows, night):
    # The pieces' ends and the partitions' cross the export's dead stretches
    # (a stretch over one partition and over many) and its intervals;
    # ``night``: the last twelve hours, which hold the stretches (145 gridded rows).
    record = record_of(tmp_path, source=export_variant(tmp_path, "as it is"))
    if night:
        info = json.loads(record.read_text())
        info["Train_Data"]["time"] = "2020-03-07 18:00:00,2020-03-08 06:00:00"
        record.write_text(json.dumps(info))
    one = run_balancing(str(record), seed=5)
    assert one.data.dropped["dead"] == 37
    result = grid_cluster.balance(record, tmp_path / "out", clusters(2), seed=5, partition_rows=rows,
                                  piece_bytes=piece_bytes)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)


def long_export(tmp_path, two_texts=False):
    """The shipped export's first 400 stamps in the long layout, each stamp's
    readings on lines of their own; ``two_texts``: each stamp written in its
    first lines as it is, in the others with milliseconds (one instant, two
    texts, which a cut between time stamps may part)."""
    header, *body = (EXAMPLES / "export.csv").read_text().splitlines()
    points = header.split(",")[1:]
    lines = ["timestamp,point,value"]
    for line in body[:400]:
        stamp, *values = line.split(",")
        for j, (p, v) in enumerate(zip(points, values, strict=True)):
            lines.append(f"{stamp}.000,{p},{v}" if two_texts and j >= len(points) // 2 else f"{stamp},{p},{v}")
    path = tmp_path / "long.csv"
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("two_texts", [False, True])
def test_a_long_csv_export_cut_between_time_stamps_gives_the_one_machine_table(tmp_path, clusters, two_texts):
    # Pieces of about 3,000 bytes (about 30 stamps); one instant written in
    # two texts either side of a cut is read whole.
    record = record_of(tmp_path, source=long_export(tmp_path, two_texts))
    one = run_balancing(str(record), seed=8)
    told = []
    result = grid_cluster.balance(record, tmp_path / "out", clusters(2), seed=8, partition_rows=50,
                                  piece_bytes=3000, progress=told.append)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)
    assert told[-1].pieces[1] > 10


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
def test_a_bad_value_in_a_piece_is_reported_as_one_machine_reports_it(tmp_path, clusters):
    record = record_of(tmp_path, source=export_variant(tmp_path, "bad value"))
    with pytest.raises(get_data.DataError) as one:
        run_balancing(str(record), seed=8)
    with pytest.raises(get_data.DataError) as spread:
        grid_cluster.balance(record, tmp_path / "out", clusters(2), seed=8, piece_bytes=3000)
    assert str(spread.value) == str(one.value) and "line 1501" in str(one.value)
    assert sorted(os.listdir(tmp_path)) == ["export.csv", "job.json"]


@pytest.mark.xdist_group("distributed")
def test_the_command_runs_the_job_on_the_cluster_scheduler_names(tmp_path, smote_job, dask_scheduler):
    record = record_of(tmp_path)
    one = smote_job(record, "--seed", 9, "--json")
    spread = smote_job(record, "--seed", 9, "--out", tmp_path / "out", "--distributed", "--scheduler", dask_scheduler,
                       "--json")
    assert spread.returncode == 0 and spread.stdout == one.stdout, spread.stderr
    assert_same_rows(table_of(tmp_path / "out")[0], run_balancing(str(record), seed=9).balanced)
    refused = smote_job(record, "--out", tmp_path / "again", "--distributed", "--scheduler", dask_scheduler,
                        "--workers", "2")
    assert refused.returncode == 2 and "--workers sets the size of a local cluster" in refused.stderr


def _database(tmp_path, pg, kind, layout, name="plant"):
    """A table of ``kind`` (sqlite or postgresql) holding the built-in plant in ``layout``; its URI."""
    from smote_cli import writers

    source = f"sqlite:///{tmp_path}/plant.db?table={name}_{layout}" if kind == "sqlite" else \
        pg.uri(table=f"{name}_{layout}_{tmp_path.name[-20:].replace('-', '_')}")
    writers.write_database(get_data.parse_uri(source), get_data.example_plant(), layout)
    return source


def _pieces(tmp_path, source, info):
    """What a database table's pieces read: (stamps, rows) of each, as the workers read them."""
    from grid_cluster import files

    planned = get_data.plan(info, data=source)
    args = (planned.options, planned.spec.ranges, planned.spec.read_points)
    at = files.time_cuts(source, *args, grid_cluster.job._workers(None))
    assert at is not None
    ends = [None, *at, None]
    read = [files.read_piece(source, *args, a, b) for a, b in zip(ends, ends[1:], strict=False)]
    assert files.whole_table([(seen, rows) for _, seen, rows in read])  # the pieces stand, not the whole read
    return at, [(np.concatenate([t.timestamps for t in tables]) if tables else np.empty(0, np.int64), rows)
                for tables, _, rows in read]


@pytest.fixture
def pieces_of(monkeypatch):
    """Database tables cut into ``n`` pieces of the time axis, whatever the cluster's workers."""
    def cut(n):
        monkeypatch.setattr(grid_cluster.job, "_workers", lambda client: n)
    return cut


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
@pytest.mark.parametrize("layout", ["long", "wide"])
def test_a_database_table_read_in_time_ranges_is_what_smote_job_writes(tmp_path, clusters, request, smote_job,
                                                                        pieces_of, kind, layout):
    pg = request.getfixturevalue("pg") if kind == "postgresql" else None
    source = _database(tmp_path, pg, kind, layout)
    info = get_data.example_record()  # its time ranges bound every piece's rows
    info["Train_Data"]["source"] = source
    record = _write(tmp_path / "plant.json", info)
    one = smote_job(record, "--seed", 4, "--out", tmp_path / "one.parquet", "--json")
    assert one.returncode == 0, one.stderr
    pieces_of(3)
    seen = []
    result = grid_cluster.balance(record, tmp_path / "out", clusters(2), seed=4, partition_rows=700,
                                  progress=seen.append)
    assert seen[-1].pieces == (3, 3)
    assert json.dumps(result) in one.stdout
    whole = pq.read_table(tmp_path / "one.parquet")
    assert ds.dataset(tmp_path / "out").to_table().equals(whole)
    # The pieces hold every row once, in time order.
    at, read = _pieces(tmp_path, source, info)
    stamps = np.concatenate([s for s, _ in read])
    assert len(at) == 2 and np.all(stamps[1:] >= stamps[:-1])
    assert stamps.shape == np.unique(stamps).shape and sum(rows for _, rows in read) > 0


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("zoned", [False, True])
def test_microsecond_stamps_at_a_cut_and_an_empty_piece_give_the_one_machine_table(tmp_path, clusters, pg,
                                                                                   pieces_of, zoned):
    import adbc_driver_postgresql.dbapi
    import pyarrow as pa

    # The plant without its rows of March, so that pieces there hold none.
    plant = get_data.example_plant()
    stamps = np.asarray(plant.timestamps)
    march = (stamps >= np.datetime64("2020-03-01", "ms").astype(np.int64)) & \
        (stamps < np.datetime64("2020-04-01", "ms").astype(np.int64))
    columns = {p: np.asarray(plant.columns[p], dtype=np.float64)[~march] for p in plant.columns}
    # Instants (timestamptz) read in the record's zone are cut as any; wall-clock times in it are not.
    kind = pa.timestamp("us", tz="UTC" if zoned else None)
    table = pa.table({"time": pa.array(stamps[~march] * 1000, kind),
                      **{p: pa.array(c, mask=np.isnan(c)) for p, c in columns.items()}})
    name = f"plant_micro_{int(zoned)}"
    source = pg.uri(table=name)
    target = get_data.parse_uri(source)
    get_data.create_table(target, table, ["time"])
    info = get_data.example_record()
    if zoned:
        info["Train_Data"]["timezone"] = "Europe/Berlin"
    pieces_of(6)
    at, _ = _pieces(tmp_path, source, info)
    # Rows a microsecond either side of each cut outside March, and on it.
    shown = [c for c in at if not str(c.as_py()).startswith("2020-03")]
    assert shown and len(shown) < len(at)
    near = np.concatenate([[int(c.value) * 1000 + d for d in (-1, 0, 1)] for c in shown])
    row = {p: pa.array(np.repeat(c[:1], near.size)) for p, c in columns.items()}
    with adbc_driver_postgresql.dbapi.connect(target.target, autocommit=True) as connection, \
            connection.cursor() as cursor:
        cursor.adbc_ingest(name, pa.table({"time": pa.array(near, kind), **row}), mode="append")
    cut_at, read = _pieces(tmp_path, source, info)
    assert [c.value for c in cut_at] == [c.value for c in at]
    assert any(rows == 0 for _, rows in read)  # a piece without rows
    for c in shown:  # the stamp before a cut in the piece before, those on it in the piece after
        i = at.index(c)
        before, after = read[i][0], read[i + 1][0]
        assert c.value - 1 in before.tolist() and after.tolist().count(c.value) == 2
    one = run_balancing(_write(tmp_path / "job.json", info), data=source, seed=2)
    result = grid_cluster.balance(info, tmp_path / "out", clusters(2), data=source, seed=2, partition_rows=900)
    assert result == one.result
    assert_same_rows(table_of(tmp_path / "out")[0], one.balanced)
    if not zoned:  # wall-clock times read in a zone: the table is read whole
        from grid_cluster import files

        info["Train_Data"]["timezone"] = "Europe/Berlin"
        planned = get_data.plan(info, data=source)
        assert files.time_cuts(source, planned.options, planned.spec.ranges, planned.spec.read_points, 6) is None


@pytest.mark.slow
@pytest.mark.xdist_group("distributed")
@pytest.mark.parametrize("fault", ["a point missing", "no rows in the ranges"])
def test_what_is_about_the_whole_table_is_told_as_one_machine_tells_it(tmp_path, clusters, pieces_of, fault):
    source = _database(tmp_path, None, "sqlite", "long")
    info = get_data.example_record()
    if fault == "a point missing":
        info["Train_Data"]["points"] += ",QX_NOT_THERE"
        info["Train_Data"]["dead"] += ",1"
        info["Train_Data"]["limit"] += ",0"
        info["Train_Data"]["uplow"] += ";null,null"
    else:
        info["Train_Data"]["time"] = "2020-01-03 00:00:01,2020-01-03 00:02:00"  # between two stamps
    with pytest.raises(get_data.DataError) as one:
        run_balancing(_write(tmp_path / "job.json", {**info, "Train_Data": {**info["Train_Data"],
                                                                           "source": source}}), seed=1)
    pieces_of(3)
    with pytest.raises(get_data.DataError) as spread:
        grid_cluster.balance(info, tmp_path / "out", clusters(2), data=source, seed=1)
    assert str(spread.value) == str(one.value)
    assert not (tmp_path / "out").exists()
